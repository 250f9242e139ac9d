#include "web/form/query.hpp"

#include "web/http/escape.hpp"

namespace web::form {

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
        if (!http::unescape_query_component(raw_name, name) ||
            !http::unescape_query_component(raw_value, value)) {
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
