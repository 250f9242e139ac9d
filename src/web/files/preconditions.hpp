#pragma once

// Conditional requests on a file (RFC 9110 section 13.2.2): If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, then If-Range, evaluated in that order. The service sends no
// entity tags, so a tag in a condition never matches; only "*" and dates decide.

#include "web/http/header_map.hpp"

#include <ctime>
#include <optional>
#include <string_view>

namespace web::files {

/// The modification time the file reply works with: whole seconds, or nothing when the time is
/// exactly the Unix epoch (a file system without times, or a time reset on purpose).
[[nodiscard]] std::optional<std::time_t> usable_mtime(const std::timespec& mtime) noexcept;

/// What the preconditions decide.
enum class precondition_outcome {
    proceed,      // send the representation
    not_modified, // 304, no body
    failed,       // 412, no body
};

struct precondition_result {
    precondition_outcome outcome = precondition_outcome::proceed;
    bool range_allowed = true; // the Range field counts (If-Range, when present, allows it)
};

/// Evaluates the condition fields of a request for a file modified at `mtime` (nothing: no
/// usable time, every date condition is skipped).
[[nodiscard]] precondition_result check_preconditions(std::string_view method,
                                                      const http::header_map& headers,
                                                      std::optional<std::time_t> mtime);

/// The only condition a directory listing honours: a GET or HEAD whose If-Modified-Since parses
/// and is not earlier than `mtime`.
[[nodiscard]] bool listing_not_modified(std::string_view method, const http::header_map& headers,
                                        std::optional<std::time_t> mtime);

/// True when the entity-tag list `value` (If-Match, If-None-Match) holds "*" before any
/// malformed entry.
[[nodiscard]] bool etag_list_has_star(std::string_view value) noexcept;

} // namespace web::files
