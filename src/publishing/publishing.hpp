#pragma once

// The publishing endpoints: publish a file for a host value, the request and delete endpoints,
// and the publication receipt.

#include "web/server/request.hpp"
#include "web/server/response.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace publishing {

using web::server::request;
using web::server::response;
using web::server::task;

/// The address the receipt advertises (a private-network IPv4 address).
inline constexpr std::string_view ipServidor = "192.168.1.100";

/// Memory for file contents of one form; beyond it they spill into a temporary file.
inline constexpr std::int64_t form_memory_limit = std::int64_t{32} * 1024 * 1024;

/// Where publications are stored, and "/uploads/" serves them from, relative to the working
/// directory at each request.
inline constexpr std::string_view uploads_root = "uploads";

/// "/publicar": stores the file of the form field "contenido" under the host value.
task<void> publicarHandler(response& res, request& req);

/// "/crear": sends a POST without a host value back to "/".
task<void> solicitaciónHnandler(response& res, request& req);

/// "/eliminar": answers every request with an empty success reply.
task<void> eliminarHandler(response& res, request& req);

/// Writes the publication receipt for `host` as the whole reply body.
task<void> enviarRecibo(response& res, std::string_view host);

/// The receipt document for `host` at the local time `fecha`, final line feed included.
[[nodiscard]] std::string receipt_document(std::string_view host, const std::tm& fecha);

/// True when the host value `host` may name a host folder: empty, or one path element that is not
/// "." or "..", holds no "/" or "\", and has no drive prefix (a second byte ":"). A NUL byte
/// passes here and is refused by the store.
[[nodiscard]] bool valid_host_folder(std::string_view host) noexcept;

} // namespace publishing
