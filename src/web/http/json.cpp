#include "web/http/json.hpp"

#include "web/http/chars.hpp"

#include <cstdint>

namespace web::http {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629 section 4), or 0.
std::size_t utf8_sequence_length(std::string_view s) noexcept
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if ((b0 == 0xE0 && byte(1) < 0xA0) || (b0 == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..BF).
        if ((b0 == 0xF0 && byte(1) < 0x90) || (b0 == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

} // namespace

void append_json_string(std::string& out, std::string_view s)
{
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(s.substr(i));
            if (n == 0) {
                out.append("\\ufffd");
                ++i;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 end lines in JavaScript source.
                out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
                i += 3;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '<':
        case '>':
        case '&':
            out.append("\\u00");
            out.push_back(chars::lower_hex[c >> 4]);
            out.push_back(chars::lower_hex[c & 0xF]);
            break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.push_back(chars::lower_hex[c >> 4]);
                out.push_back(chars::lower_hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
            break;
        }
        ++i;
    }
    out.push_back('"');
}

} // namespace web::http
