#include "web/http/escape.hpp"

#include "web/http/chars.hpp"

namespace web::http {

namespace {

// Decodes %XX escapes, with "+" as a space when `plus_is_space`; nothing on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (s.size() - i < 3) {
                return std::nullopt;
            }
            int hi = chars::hex_value(s[i + 1]);
            int lo = chars::hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> unescape_path(std::string_view s)
{
    return unescape(s, false);
}

std::optional<std::string> unescape_query_component(std::string_view s)
{
    return unescape(s, true);
}

std::string escape_path(std::string_view path)
{
    std::size_t extra = 0;
    for (char c : path) {
        if (!chars::is_path_keep(c)) {
            extra += 2;
        }
    }
    if (extra == 0) {
        return std::string(path);
    }
    std::string out;
    out.reserve(path.size() + extra);
    for (char c : path) {
        if (chars::is_path_keep(c)) {
            out.push_back(c);
        } else {
            auto u = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(chars::upper_hex[u >> 4]);
            out.push_back(chars::upper_hex[u & 0xF]);
        }
    }
    return out;
}

bool valid_path_escaping(std::string_view raw) noexcept
{
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (raw.size() - i < 3) {
                return false;
            }
            if (chars::hex_value(raw[i + 1]) < 0 || chars::hex_value(raw[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!chars::is_path_keep(c) && !chars::is_path_extra(c)) {
            return false;
        }
    }
    return true;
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

std::string hex_escape_non_ascii(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            out.push_back('%');
            out.push_back(chars::upper_hex[u >> 4]);
            out.push_back(chars::upper_hex[u & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace web::http
