#pragma once

// JSON strings (RFC 8259 section 7) with HTML-safe escaping, so that a document can also stand
// inside an HTML page: "<", ">", "&", U+2028 and U+2029 are escaped as well.

#include <string>
#include <string_view>

namespace web::http {

/// Appends `s` to `out` as a quoted JSON string: \" \\ \b \f \n \r \t, other control bytes as
/// \u00XX (lower-case hex), < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029,
/// every byte that does not begin a well-formed UTF-8 sequence (RFC 3629) as \ufffd; anything
/// else unchanged.
void append_json_string(std::string& out, std::string_view s);

} // namespace web::http
