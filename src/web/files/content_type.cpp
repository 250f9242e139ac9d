#include "web/files/content_type.hpp"

#include "web/http/chars.hpp"

#include <array>
#include <fstream>
#include <sstream>

namespace web::files {

namespace chars = http::chars;

namespace {

struct row {
    std::string_view extension;
    std::string_view type;
};

constexpr auto builtin_rows = std::to_array<row>({
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
});

std::size_t token_length(std::string_view s, std::size_t i) noexcept
{
    std::size_t n = i;
    while (n < s.size() && chars::is_token(s[n])) {
        ++n;
    }
    return n - i;
}

void skip_ows(std::string_view s, std::size_t& i) noexcept
{
    while (i < s.size() && chars::is(s[i], chars::byte_class::ows)) {
        ++i;
    }
}

// The names of the parameters of a valid media type, to look for "charset".
bool has_charset(std::string_view type) noexcept
{
    std::size_t i = type.find(';');
    while (i != std::string_view::npos) {
        ++i;
        skip_ows(type, i);
        if (chars::equal_fold(type.substr(i, 7), "charset") && i + 7 < type.size() &&
            type[i + 7] == '=') {
            return true;
        }
        i = type.find(';', i);
    }
    return false;
}

} // namespace

bool valid_media_type(std::string_view s) noexcept
{
    // media-type = type "/" subtype parameters
    // parameters = *( OWS ";" OWS [ parameter ] )
    // parameter  = token "=" ( token / quoted-string )
    std::size_t i = 0;
    const auto type_len = token_length(s, i);
    if (type_len == 0) {
        return false;
    }
    i += type_len;
    if (i == s.size() || s[i] != '/') {
        return false;
    }
    ++i;
    const auto sub_len = token_length(s, i);
    if (sub_len == 0) {
        return false;
    }
    i += sub_len;
    for (;;) {
        skip_ows(s, i);
        if (i == s.size()) {
            return true;
        }
        if (s[i] != ';') {
            return false;
        }
        ++i;
        skip_ows(s, i);
        if (i == s.size() || s[i] == ';') {
            continue;
        }
        const auto name_len = token_length(s, i);
        if (name_len == 0) {
            return false;
        }
        i += name_len;
        if (i == s.size() || s[i] != '=') {
            return false;
        }
        ++i;
        if (i < s.size() && s[i] == '"') {
            // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
            ++i;
            for (;;) {
                if (i == s.size()) {
                    return false;
                }
                const char c = s[i];
                if (c == '"') {
                    ++i;
                    break;
                }
                if (c == '\\') {
                    if (i + 1 == s.size()) {
                        return false;
                    }
                    i += 2;
                    continue;
                }
                if (!chars::is(c, chars::byte_class::value_byte)) {
                    return false;
                }
                ++i;
            }
        } else {
            const auto value_len = token_length(s, i);
            if (value_len == 0) {
                return false;
            }
            i += value_len;
        }
    }
}

content_type_table::content_type_table()
{
    for (const auto& r : builtin_rows) {
        types_.emplace(r.extension, r.type);
    }
}

void content_type_table::register_type(std::string_view extension, std::string_view type)
{
    if (!valid_media_type(type)) {
        return;
    }
    std::string value(type);
    if (chars::equal_fold(type.substr(0, 5), "text/") && !has_charset(type)) {
        value += "; charset=utf-8";
    }
    // Hosts that register scripts as plain text would break every module script of a page.
    if (chars::equal_fold(extension, ".js") &&
        (chars::equal_fold(value, "text/plain") ||
         chars::equal_fold(value, "text/plain; charset=utf-8"))) {
        return;
    }
    types_.insert_or_assign(std::string(extension), std::move(value));
}

void content_type_table::extend_from_text(std::string_view text)
{
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        if (const auto hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        line = chars::trim(line, chars::byte_class::ows_crlf);
        const auto end_of_type = line.find_first_of(" \t");
        if (end_of_type == std::string_view::npos) {
            continue; // a type without extensions
        }
        const auto type = line.substr(0, end_of_type);
        line.remove_prefix(end_of_type);
        while (!line.empty()) {
            line = chars::trim(line, chars::byte_class::ows_crlf);
            const auto end = line.find_first_of(" \t");
            const auto ext = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view() : line.substr(end);
            if (!ext.empty()) {
                register_type("." + std::string(ext), type);
            }
        }
    }
}

void content_type_table::extend_from_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    extend_from_text(text.str());
}

std::optional<std::string_view> content_type_table::lookup(std::string_view file_name) const
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto ext = file_name.substr(dot);
    if (auto it = types_.find(ext); it != types_.end()) {
        return it->second;
    }
    if (auto it = types_.find(chars::to_lower(ext)); it != types_.end()) {
        return it->second;
    }
    return std::nullopt;
}

const content_type_table& default_content_types()
{
    static const content_type_table table = [] {
        content_type_table t;
        t.extend_from_file("/etc/mime.types");
        return t;
    }();
    return table;
}

} // namespace web::files
