#pragma once

// The service's route table, shared by the program and the tests that serve the whole site.

#include "web/server/server.hpp"

namespace publicador {

/// Every route of the service, in its order of registration: "/" (the main page, and every path
/// no other route takes), "/crear", "/publicar", "/uploads/" (the published files), "/eliminar".
[[nodiscard]] web::server::route_table service_routes();

} // namespace publicador
