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
    const std::string_view path = req.path();
    // The route table compares decoded segments, so "/upload%73/" arrives here too: the prefix
    // must also be spelled out as received. Without a raw path the request came in the default
    // escaping of the decoded path, which spells the prefix as the decoded path does.
    const std::string_view received = req.raw_path().empty() ? path : req.raw_path();
    if (!received.starts_with(prefix)) {
        co_await web::server::error_reply(res, 404, "404 page not found");
        co_return;
    }
    // The path within the tree keeps the prefix's last "/".
    co_await web::server::serve_tree(res, req, path.substr(prefix.size() - 1),
                                     publishing::uploads_root);
}

} // namespace static_pages
