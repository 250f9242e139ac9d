#pragma once

// The publishing endpoints: publish a file for a host value, the request and delete endpoints,
// and the publication receipt.

#include "web/server/request.hpp"
#include "web/server/response.hpp"

#include <string_view>

namespace publishing {

using web::server::request;
using web::server::response;
using web::server::task;

/// The address the receipt advertises (a private-network IPv4 address).
inline constexpr std::string_view ipServidor = "192.168.1.100";

/// "/publicar": stores the file of the form field "contenido" under the host value.
task<void> publicarHandler(response& res, request& req);

/// "/crear": sends a POST without a host value back to "/".
task<void> solicitaciónHnandler(response& res, request& req);

/// "/eliminar": answers every request with an empty success reply.
task<void> eliminarHandler(response& res, request& req);

/// Writes the publication receipt for `host` as the whole reply body.
task<void> enviarRecibo(response& res, std::string_view host);

} // namespace publishing
