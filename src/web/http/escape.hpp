#pragma once

// Percent-encoding of URL paths and query components (RFC 3986), and HTML text escaping.

#include <optional>
#include <string>
#include <string_view>

namespace web::http {

/// Decodes %XX escapes of a path (no "+" rule); nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> unescape_path(std::string_view s);

/// Decodes a query component: "+" is a space and %XX a byte; nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> unescape_query_component(std::string_view s);

/// Escapes a decoded path for use in a URL: bytes that may not stand in a path become %XX
/// (upper-case hex); "/" stays.
[[nodiscard]] std::string escape_path(std::string_view path);

/// True when `raw` is a valid escaping of a path: every byte may stand in a path or is part of a
/// well-formed %XX escape.
[[nodiscard]] bool valid_path_escaping(std::string_view raw) noexcept;

/// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
[[nodiscard]] std::string html_escape(std::string_view s);

/// Appends `s` to `out` with the escaping of html_escape.
void append_html_escaped(std::string& out, std::string_view s);

/// Writes every byte at or above 0x80 as %XX (as the Location header wants).
[[nodiscard]] std::string hex_escape_non_ascii(std::string_view s);

} // namespace web::http
