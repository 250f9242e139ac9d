#pragma once

// Streaming decoder of the quoted-printable content transfer encoding (RFC 2045 section 6.7):
//
//   "=" HEXDIG HEXDIG     one byte (lower-case digits accepted)
//   "=" *WSP CRLF         soft line break (also "=" LF): nothing
//   *WSP CRLF             trailing white space of a line is dropped, the line end kept
//
// Lenient where senders are sloppy: "=" not followed by two hex digits or a line end is a literal
// "=", and a lone "=" or trailing white space at the very end is dropped.

#include <string>
#include <string_view>

namespace web::form {

class quoted_printable_decoder {
public:
    /// Longest run of trailing-white-space candidates held back before the decoder gives up.
    static constexpr std::size_t max_held = std::size_t{64} * 1024;

    /// Decodes `in`, appending to `out`. False when a white-space run exceeds max_held.
    [[nodiscard]] bool decode(std::string_view in, std::string& out);

    /// Ends the content, appending what is still pending to `out`.
    void finish(std::string& out);

private:
    enum class state {
        text,       // ordinary bytes
        blank_run,  // white space that is dropped if a line end follows
        equals,     // after "="
        equals_hex, // after "=" and one hex digit
        soft_break, // after "=" and white space: a line end makes a soft break
    };

    state state_ = state::text;
    char hex_ = 0;     // the digit of equals_hex
    std::string held_; // the white space of blank_run and soft_break
};

} // namespace web::form
