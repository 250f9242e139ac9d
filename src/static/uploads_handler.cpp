#include "publishing/publishing.hpp"
#include "static/static_pages.hpp"
#include "web/server/file_reply.hpp"

#include <string_view>

namespace static_pages {

namespace {

constexpr std::string_view prefix = "/uploads/";

} // namespace

task<void> uploadsHandler(response& res, request& req)
{
    const std::string& path = req.path();
    const std::string& raw = req.raw_path();
    // The route table matches decoded segments, so "/upload%73/" arrives here too; the escaped
    // form must carry the prefix as well.
    if (!path.starts_with(prefix) || (!raw.empty() && !raw.starts_with(prefix))) {
        co_await web::server::error_reply(res, 404, "404 page not found");
        co_return;
    }
    request inner = req;
    inner.head().path = path.substr(prefix.size());
    if (!raw.empty()) {
        inner.head().raw_path = raw.substr(prefix.size());
    }
    co_await web::server::serve_tree(res, inner, publishing::uploads_root);
}

} // namespace static_pages
