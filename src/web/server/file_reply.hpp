#pragma once

// Sending files: opens what the file reply's plan asks for and carries the plan out.

#include "web/server/request.hpp"
#include "web/server/response.hpp"

#include <string_view>

namespace web::server {

/// Serves the file at `relative_path` (below the working directory) for any request path; its
/// own name decides the content type.
task<void> serve_file(response& res, const request& req, std::string_view relative_path);

/// Serves `tree_path` (decoded, beginning with "/") from the tree below the directory `root`:
/// files, canonical redirects, index.html in place of its directory, HTML listings.
task<void> serve_tree(response& res, const request& req, std::string_view tree_path,
                      std::string_view root);

} // namespace web::server
