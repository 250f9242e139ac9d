#include "web/http/escape.hpp"

namespace web::http {

namespace {

// Decodes %XX escapes into `out`, with "+" as a space when `plus_is_space`; false on a malformed
// escape.
bool unescape(std::string_view s, bool plus_is_space, std::string& out)
{
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (s.size() - i < 3) {
                return false;
            }
            int hi = chars::hex_value(s[i + 1]);
            int lo = chars::hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

} // namespace

std::optional<std::string> unescape_path(std::string_view s)
{
    std::string out;
    if (!unescape(s, false, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> unescape_query_component(std::string_view s)
{
    std::string out;
    if (!unescape(s, true, out)) {
        return std::nullopt;
    }
    return out;
}

bool unescape_query_component(std::string_view s, std::string& out)
{
    return unescape(s, true, out);
}

void append_percent_encoded(std::string& out, std::string_view s, chars::byte_class keep)
{
    for (const char c : s) {
        if (chars::is(c, keep)) {
            out.push_back(c);
        } else {
            const auto u = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(chars::upper_hex[u >> 4]);
            out.push_back(chars::upper_hex[u & 0xF]);
        }
    }
}

std::string percent_encode(std::string_view s, chars::byte_class keep)
{
    std::string out;
    out.reserve(s.size());
    append_percent_encoded(out, s, keep);
    return out;
}

std::string escape_path(std::string_view path)
{
    return percent_encode(path, chars::byte_class::path_keep);
}

bool valid_percent_escaping(std::string_view s, chars::byte_class allowed) noexcept
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (s.size() - i < 3 || chars::hex_value(s[i + 1]) < 0 ||
                chars::hex_value(s[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!chars::is(c, allowed)) {
            return false;
        }
    }
    return true;
}

bool valid_path_escaping(std::string_view raw) noexcept
{
    return valid_percent_escaping(raw,
                                  chars::byte_class::path_keep | chars::byte_class::path_extra);
}

void append_html_escaped(std::string& out, std::string_view s)
{
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
}

std::string html_escape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    append_html_escaped(out, s);
    return out;
}

} // namespace web::http
