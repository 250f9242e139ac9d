// JSON strings, HTML text, link targets and whole directory listings.
//
// Input: byte 0 marks which listing entries are directories; the rest is one text, and also a
// list of file names separated by NUL bytes. Invariants: no output holds a byte that its context
// requires escaped; decoding each output gives its input back (in JSON, with every byte that
// begins no well-formed UTF-8 sequence replaced by U+FFFD); a listing shows every entry, in byte
// order, with a link that does not read as a URL scheme.
#include "fuzz_support.hpp"
#include "web/files/listing.hpp"
#include "web/http/escape.hpp"
#include "web/http/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using fuzz::check;

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length; nothing
// when none starts there (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view s)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    std::size_t n = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        return std::pair{char32_t{lead}, std::size_t{1}};
    }
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() < n) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{cp, n};
}

void put_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `s` with each byte that begins no well-formed sequence replaced by U+FFFD.
std::string well_formed(std::string_view s)
{
    std::string out;
    while (!s.empty()) {
        if (const auto seq = utf8_at(s)) {
            out.append(s.substr(0, seq->second));
            s.remove_prefix(seq->second);
        } else {
            put_utf8(out, 0xFFFD);
            s.remove_prefix(1);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes a JSON string literal strictly, checking that nothing unsafe for an HTML page stands
// in it unescaped.
std::string json_decode(std::string_view j)
{
    check(j.size() >= 2 && j.front() == '"' && j.back() == '"');
    j = j.substr(1, j.size() - 2);
    std::string out;
    while (!j.empty()) {
        const auto u = static_cast<unsigned char>(j.front());
        check(u >= 0x20 && u != '"' && u != '<' && u != '>' && u != '&');
        if (u >= 0x80) {
            const auto seq = utf8_at(j);
            check(seq.has_value());
            check(seq->first != 0x2028 && seq->first != 0x2029);
            out.append(j.substr(0, seq->second));
            j.remove_prefix(seq->second);
            continue;
        }
        if (u != '\\') {
            out += j.front();
            j.remove_prefix(1);
            continue;
        }
        check(j.size() >= 2);
        const char e = j[1];
        j.remove_prefix(2);
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += e;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            check(j.size() >= 4);
            char32_t cp = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = hex_digit(j[i]);
                check(d >= 0);
                cp = cp * 16 + static_cast<char32_t>(d);
            }
            j.remove_prefix(4);
            check(cp < 0xD800 || cp > 0xDFFF); // never a surrogate half
            put_utf8(out, cp);
            break;
        }
        default:
            check(false);
        }
    }
    return out;
}

void check_json(std::string_view text)
{
    std::string out = "prefix";
    web::http::append_json_string(out, text);
    check(out.starts_with("prefix"));
    check(json_decode(std::string_view(out).substr(6)) == well_formed(text));
}

std::string html_decode(std::string_view h)
{
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    while (!h.empty()) {
        const char c = h.front();
        check(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c != '&') {
            out += c;
            h.remove_prefix(1);
            continue;
        }
        bool known = false;
        for (const auto& [entity, ch] : entities) {
            if (h.starts_with(entity)) {
                out += ch;
                h.remove_prefix(entity.size());
                known = true;
                break;
            }
        }
        check(known);
    }
    return out;
}

void check_html(std::string_view text)
{
    check(html_decode(web::http::html_escape(text)) == text);
}

// Bytes a link target may hold as they are: RFC 3986 unreserved, "/" and some sub-delims.
bool link_byte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           std::string_view("-._~/$&+,:;=@").find(c) != std::string_view::npos;
}

bool first_segment_has_colon(std::string_view path)
{
    return path.substr(0, path.find('/')).find(':') != std::string_view::npos;
}

// Decodes the link to `name`. A ":" in the first segment would make a link read as a scheme:
// "./" goes in front of such a link, and of no other.
std::string link_decode(std::string_view link, std::string_view name)
{
    if (first_segment_has_colon(name)) {
        check(link.starts_with("./"));
        link.remove_prefix(2);
    } else {
        check(!first_segment_has_colon(link));
    }
    for (std::size_t i = 0; i < link.size(); ++i) {
        if (link[i] == '%') {
            check(i + 2 < link.size() && hex_digit(link[i + 1]) >= 0 &&
                  hex_digit(link[i + 2]) >= 0);
            i += 2;
        } else {
            check(link_byte(link[i]));
        }
    }
    const auto decoded = web::http::unescape_path(link);
    check(decoded.has_value());
    return *decoded;
}

void check_link(std::string_view name)
{
    std::string out;
    web::files::append_link_target(out, name);
    check(link_decode(out, name) == name);
}

void check_listing(std::uint8_t directories, std::string_view names)
{
    web::files::directory_entries entries;
    std::vector<std::string> expected;
    std::size_t i = 0;
    while (!names.empty()) {
        const auto nul = names.find('\0');
        const std::string_view name = names.substr(0, nul);
        names.remove_prefix(nul == std::string_view::npos ? names.size() : nul + 1);
        // What a directory can hold: no empty name, no "/", no "." or "..".
        if (name.empty() || name == "." || name == ".." ||
            name.find('/') != std::string_view::npos) {
            continue;
        }
        const bool dir = ((directories >> (i++ % 8)) & 1) != 0;
        entries.add(name, dir);
        expected.push_back(std::string(name) + (dir ? "/" : ""));
    }
    entries.sort();
    check(entries.size() == expected.size());
    for (std::size_t k = 1; k < entries.size(); ++k) {
        check(entries.name(k - 1) <= entries.name(k));
    }

    const std::string page = web::files::listing_body(entries);
    constexpr std::string_view head = "<!doctype html>\n"
                                      "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                      "<pre>\n";
    constexpr std::string_view tail = "</pre>\n";
    check(page.starts_with(head) && page.ends_with(tail));
    std::string_view rest = std::string_view(page).substr(head.size());
    rest.remove_suffix(tail.size());
    std::vector<std::string> shown;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        check(rest.starts_with("<a href=\""));
        rest.remove_prefix(9);
        const auto end_link = rest.find("\">");
        check(end_link != std::string_view::npos);
        const std::string name =
            std::string(entries.name(k)) + (entries.is_directory(k) ? "/" : "");
        const std::string link = link_decode(rest.substr(0, end_link), name);
        rest.remove_prefix(end_link + 2);
        const auto end_text = rest.find("</a>\n");
        check(end_text != std::string_view::npos);
        const std::string text = html_decode(rest.substr(0, end_text));
        rest.remove_prefix(end_text + 5);
        check(link == name && text == name);
        shown.push_back(text);
    }
    check(rest.empty());
    std::sort(expected.begin(), expected.end());
    std::sort(shown.begin(), shown.end());
    check(shown == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const std::uint8_t directories = in.byte();
    const std::string_view text = in.rest();
    check_json(text);
    check_html(text);
    check_link(text);
    check_listing(directories, text);
    return 0;
}
