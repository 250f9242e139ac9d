#pragma once

// Sending files: the file reply (conditions, content type, ranges), the local redirect, the reply
// to a failure to open, one named file, and a tree of files with directory listings.

#include "web/files/open_file.hpp"
#include "web/server/request.hpp"
#include "web/server/response.hpp"

#include <cstdint>
#include <ctime>
#include <string_view>

namespace web::server {

/// A plain-text error reply of the file facility: drops Cache-Control, Content-Encoding, Etag
/// and Last-Modified first.
task<void> file_error_reply(response& res, int status, std::string_view message);

/// 301 to `target` (not escaped; control bytes excepted), with "?" and the request's raw query
/// after it when there is one; no body.
task<void> local_redirect(response& res, const request& req, std::string_view target);

/// The error reply for a failure to open or examine a file.
task<void> open_failure_reply(response& res, files::open_failure failure);

/// Sends the open regular file `fd` of `size` bytes: Last-Modified, the conditions of the
/// request, Content-Type from `name` (or from the first bytes), Range. Every method gets the
/// file; HEAD gets the head only.
task<void> send_file_reply(response& res, const request& req, int fd, std::string_view name,
                           const std::timespec& mtime, std::uint64_t size);

/// Serves the file at `relative_path` (below the working directory) for any request path; its
/// own name decides the content type.
task<void> serve_file(response& res, const request& req, std::string_view relative_path);

/// Serves req.path() from the tree below the directory `root`: files, canonical redirects,
/// index.html in place of its directory, HTML listings.
task<void> serve_tree(response& res, const request& req, std::string_view root);

} // namespace web::server
