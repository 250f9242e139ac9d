#pragma once

// Static serving: the main page for every path no other route takes, and read-only browsing of
// the uploads tree.

#include "web/server/request.hpp"
#include "web/server/response.hpp"

namespace static_pages {

using web::server::request;
using web::server::response;
using web::server::task;

/// "/": sends "templates/interfaz_principal.html".
task<void> interfazPrincipalHandler(response& res, request& req);

/// "/uploads/": strips the prefix and serves the rest of the path from the tree publications
/// are stored in (publishing::uploads_root).
task<void> uploadsHandler(response& res, request& req);

} // namespace static_pages
