#include "web/form/media_type.hpp"

#include "web/http/chars.hpp"
#include "web/http/escape.hpp"

#include <optional>
#include <vector>

namespace web::form {

namespace chars = http::chars;

namespace {

// The tspecials of RFC 2045 section 5.1: kept beside the mime_token class because only an escaped
// special counts as a quoted-pair in a quoted string (see consume_value).
bool is_tspecial(char c) noexcept
{
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Splits a leading token off `s`.
std::string_view consume_token(std::string_view& s) noexcept
{
    std::size_t n = 0;
    while (n < s.size() && chars::is(s[n], chars::byte_class::mime_token)) {
        ++n;
    }
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// type [ "/" subtype ], nothing else.
bool valid_type(std::string_view s) noexcept
{
    if (consume_token(s).empty()) {
        return false;
    }
    if (s.empty()) {
        return true;
    }
    if (s.front() != '/') {
        return false;
    }
    s.remove_prefix(1);
    return !consume_token(s).empty() && s.empty();
}

// A token or a quoted string (RFC 2045 section 5.1). Nothing when neither stands at the start.
std::optional<std::string> consume_value(std::string_view& s)
{
    if (s.empty()) {
        return std::nullopt;
    }
    if (s.front() != '"') {
        std::string_view token = consume_token(s);
        if (token.empty()) {
            return std::nullopt;
        }
        return std::string(token);
    }
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // Browsers in some modes send full Windows paths without escaping the backslashes, and no
        // known sender escapes an ordinary character: so only an escaped special is an escape.
        if (c == '\\' && i + 1 < s.size() && is_tspecial(s[i + 1])) {
            out.push_back(s[i + 1]);
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            return std::nullopt;
        }
        out.push_back(c);
    }
    return std::nullopt; // no closing quote
}

struct raw_param {
    std::string name; // lower-cased
    std::string value;
};

// ";" attribute "=" value, with white space around each piece.
std::optional<raw_param> consume_param(std::string_view& s)
{
    std::string_view rest = chars::trim_front(s, chars::byte_class::ascii_space);
    if (rest.empty() || rest.front() != ';') {
        return std::nullopt;
    }
    rest = chars::trim_front(rest.substr(1), chars::byte_class::ascii_space);
    std::string_view name = consume_token(rest);
    if (name.empty()) {
        return std::nullopt;
    }
    rest = chars::trim_front(rest, chars::byte_class::ascii_space);
    if (rest.empty() || rest.front() != '=') {
        return std::nullopt;
    }
    rest = chars::trim_front(rest.substr(1), chars::byte_class::ascii_space);
    std::optional<std::string> value = consume_value(rest);
    if (!value) {
        return std::nullopt;
    }
    s = rest;
    return raw_param{chars::to_lower(name), std::move(*value)};
}

// charset "'" language "'" pct-text (RFC 2231 section 4), for UTF-8 and US-ASCII.
std::optional<std::string> decode_extended(std::string_view v)
{
    std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    std::string charset = chars::to_lower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") {
        return std::nullopt;
    }
    return http::unescape_path(v.substr(q2 + 1));
}

// Joins the pieces of one extended or continued parameter `base` (RFC 2231 sections 3 and 4).
// `pieces` maps the full lower-cased names ("name*", "name*0", "name*1*") to raw values.
std::optional<std::string> stitch(const std::string& base, const media_params& pieces)
{
    if (auto it = pieces.find(base + "*"); it != pieces.end()) {
        return decode_extended(it->second);
    }
    std::string out;
    bool found = false;
    for (std::size_t n = 0;; ++n) {
        std::string plain = base + "*" + std::to_string(n);
        if (auto it = pieces.find(plain); it != pieces.end()) {
            found = true;
            out += it->second;
            continue;
        }
        auto it = pieces.find(plain + "*");
        if (it == pieces.end()) {
            break;
        }
        found = true;
        // Only the first piece names the charset; later encoded pieces are plain %XX text.
        std::optional<std::string> decoded =
            n == 0 ? decode_extended(it->second) : http::unescape_path(it->second);
        if (decoded) {
            out += *decoded;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::string_view media_type::param(std::string_view name) const
{
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
}

media_type parse_media_type(std::string_view value)
{
    media_type out;
    std::string_view base = value.substr(0, value.find(';'));
    std::string type = chars::to_lower(chars::trim(base, chars::byte_class::ascii_space));
    if (!valid_type(type)) {
        out.params_valid = false;
        return out;
    }
    out.type = std::move(type);

    // Extended and continued parameters, by base name, stitched once the list is read.
    std::map<std::string, media_params, std::less<>> extended;
    std::string_view rest = value.substr(base.size());
    while (true) {
        rest = chars::trim_front(rest, chars::byte_class::ascii_space);
        if (rest.empty()) {
            break;
        }
        std::optional<raw_param> p = consume_param(rest);
        if (!p) {
            if (chars::trim(rest, chars::byte_class::ascii_space) == ";") {
                break; // a trailing ";" is tolerated
            }
            out.params.clear();
            out.params_valid = false;
            return out;
        }
        media_params* target = &out.params;
        if (std::size_t star = p->name.find('*'); star != std::string::npos) {
            target = &extended[p->name.substr(0, star)];
        }
        if (!target->emplace(p->name, std::move(p->value)).second) {
            return media_type{{}, {}, false}; // a parameter named twice
        }
    }
    for (const auto& [name, pieces] : extended) {
        if (std::optional<std::string> v = stitch(name, pieces)) {
            out.params[name] = std::move(*v);
        }
    }
    return out;
}

} // namespace web::form
