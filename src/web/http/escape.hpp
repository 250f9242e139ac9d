#pragma once

// Percent-encoding of URL paths and query components (RFC 3986), and HTML text escaping.

#include "web/http/chars.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace web::http {

/// Decodes %XX escapes of a path (no "+" rule); nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> unescape_path(std::string_view s);

/// Decodes a query component: "+" is a space and %XX a byte; nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> unescape_query_component(std::string_view s);

/// Decodes a query component into `out`, replacing what it held (its memory is reused): "+" is a
/// space and %XX a byte; false when an escape is malformed.
[[nodiscard]] bool unescape_query_component(std::string_view s, std::string& out);

/// Appends `s` to `out` with every byte outside `keep` written as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view s, chars::byte_class keep);

/// `s` with every byte outside `keep` written as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view s, chars::byte_class keep);

/// Escapes a decoded path for use in a URL: bytes that may not stand in a path become %XX
/// (upper-case hex); "/" stays.
[[nodiscard]] std::string escape_path(std::string_view path);

/// True when every byte of `s` is in `allowed` or part of a well-formed %XX escape.
[[nodiscard]] bool valid_percent_escaping(std::string_view s, chars::byte_class allowed) noexcept;

/// True when `raw` is a valid escaping of a path: every byte may stand in a path or is part of a
/// well-formed %XX escape.
[[nodiscard]] bool valid_path_escaping(std::string_view raw) noexcept;

/// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
[[nodiscard]] std::string html_escape(std::string_view s);

/// Appends `s` to `out` with the escaping of html_escape.
void append_html_escaped(std::string& out, std::string_view s);

} // namespace web::http
