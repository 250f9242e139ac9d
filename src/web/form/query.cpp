#include "web/form/query.hpp"

#include "web/form/form_chars.hpp"

namespace web::form {

namespace {

// Decodes one query component into `out`; false on a malformed escape.
bool unescape_component(std::string_view s, std::string& out)
{
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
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
        }
    }
    return true;
}

} // namespace

form_error parse_query(std::string_view query, form_values& out)
{
    form_error first = form_error::none;
    auto remember = [&](form_error e) {
        if (first == form_error::none) {
            first = e;
        }
    };
    std::string name;
    std::string value;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A ";" separator is refused rather than guessed at: proxies and servers split such
        // queries differently, which lets a request carry values one of them never saw.
        if (piece.find(';') != std::string_view::npos) {
            remember(form_error::bad_query_semicolon);
            continue;
        }
        if (piece.empty()) {
            continue;
        }
        std::size_t eq = piece.find('=');
        std::string_view raw_name = piece.substr(0, eq);
        std::string_view raw_value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (!unescape_component(raw_name, name) || !unescape_component(raw_value, value)) {
            remember(form_error::bad_query_escape);
            continue;
        }
        out[name].push_back(value);
    }
    return first;
}

const std::string* first_value(const form_values& values, std::string_view name)
{
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) {
        return nullptr;
    }
    return &it->second.front();
}

} // namespace web::form
