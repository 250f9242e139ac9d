#pragma once

// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web::http {

/// Formats `t` as IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string format_http_date(std::time_t t);

/// Writes the 29 bytes of IMF-fixdate for `t` into `out` (no terminator).
void format_http_date(std::time_t t, char (&out)[29]) noexcept;

/// Parses any of the three HTTP date forms; nothing when `text` is none of them.
[[nodiscard]] std::optional<std::time_t> parse_http_date(std::string_view text) noexcept;

} // namespace web::http
