#pragma once

// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web::http {

/// Formats `t` as IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string format_http_date(std::time_t t);

/// The 29 bytes of an IMF-fixdate, with no terminator.
using http_date_text = std::array<char, 29>;

/// Writes the IMF-fixdate for `t` into `out`.
void format_http_date(std::time_t t, http_date_text& out) noexcept;

/// Parses any of the three HTTP date forms; nothing when `text` is none of them.
[[nodiscard]] std::optional<std::time_t> parse_http_date(std::string_view text) noexcept;

} // namespace web::http
