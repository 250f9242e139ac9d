#pragma once

// Media types and disposition values with parameters (RFC 2045 section 5.1, RFC 2183), including
// the extended parameters of RFC 2231:
//
//   value     = type [ "/" subtype ] *( ";" attribute "=" ( token / quoted-string ) )
//   extended  = attribute "*" = charset "'" [ language ] "'" pct-encoded-text
//   continued = attribute "*" N [ "*" ] = ...        (N = 0, 1, 2, ... joined in order)
//
// Used for a request's Content-Type and for a part's Content-Disposition.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace web::form {

/// Parameters by lower-cased name.
using media_params = std::map<std::string, std::string, std::less<>>;

/// A parsed media type or disposition.
struct media_type {
    std::string type;         ///< lower-cased type ("multipart/form-data", "form-data"); "" when
                              ///< the value is unusable
    media_params params;      ///< empty when `params_valid` is false
    bool params_valid = true; ///< false when the parameter list is malformed

    /// The value of parameter `name` (lower-case), or "" when absent.
    [[nodiscard]] std::string_view param(std::string_view name) const;
};

/// Parses a media type or disposition value. A malformed type, or a parameter name given twice,
/// gives an empty type and no parameters; other malformed parameters keep the type and give no
/// parameters. Inside a quoted string a backslash escapes only a MIME special character; before
/// any other character it stays, so unescaped Windows paths keep their separators. Extended
/// values are decoded for the charsets UTF-8 and US-ASCII only.
[[nodiscard]] media_type parse_media_type(std::string_view value);

} // namespace web::form
