#include "static/static_pages.hpp"
#include "web/server/file_reply.hpp"

namespace static_pages {

namespace {

// Read at every request, so a page replaced on disk is served at once.
constexpr std::string_view main_page = "templates/interfaz_principal.html";

} // namespace

task<void> interfazPrincipalHandler(response& res, request& req)
{
    co_await web::server::serve_file(res, req, main_page);
}

} // namespace static_pages
