#pragma once

// Lexical path cleaning, the one used for URL paths and for paths below a served tree: repeated
// "/" collapsed, "." elements dropped, ".." dropped with the element before it. Nothing here
// looks at a file system.

#include <string>
#include <string_view>

namespace web::http {

/// Lexical cleaning of a slash-separated path: no trailing "/" kept, "." for empty, ".." at the
/// root of a "/"-rooted path simply removed ("/../x" is "/x"), kept at the front of a relative one.
[[nodiscard]] std::string clean_path(std::string_view path);

/// Cleans a URL path as the route table does: "/" for empty, a leading "/" added, repeated
/// slashes, "." and ".." resolved, a trailing "/" kept.
[[nodiscard]] std::string clean_url_path(std::string_view path);

/// True when clean_url_path() would give `path` back unchanged (found without making a copy).
[[nodiscard]] bool is_clean_url_path(std::string_view path) noexcept;

} // namespace web::http
