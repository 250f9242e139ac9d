// Media types and Content-Disposition values, with the extended and continued parameters of
// RFC 2231.
//
// Input: byte 0 picks how each parameter is written back; the rest is the value. Invariants: an
// unusable type has no parameters; the type is lower-case "token[/token]"; parameter names are
// lower-case; what was read, written back (as a quoted string, an extended value, or continued
// pieces of either), reads the same.
#include "fuzz_support.hpp"
#include "web/form/media_type.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using namespace web::form;

bool tspecial(char c)
{
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool token_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !tspecial(c);
}

bool token(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!token_char(c)) {
            return false;
        }
    }
    return true;
}

bool lower_case(std::string_view s)
{
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') {
            return false;
        }
    }
    return true;
}

std::string quoted(std::string_view v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string percent(std::string_view v)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// One parameter written back in the form `mode` picks, pieces of `piece` bytes where continued.
std::string write_param(const std::string& name, std::string_view value, unsigned mode,
                        std::size_t piece)
{
    const bool quotable = value.find_first_of("\r\n") == std::string_view::npos && !name.empty();
    if (mode == 0 && quotable) {
        return "; " + name + "=" + quoted(value);
    }
    if (mode == 3 && quotable) {
        // name*0="..."; name*1="..."
        std::string out;
        std::size_t n = 0;
        do {
            out += "; " + name + "*" + std::to_string(n++) + "=" + quoted(value.substr(0, piece));
            value.remove_prefix(std::min(piece, value.size()));
        } while (!value.empty());
        return out;
    }
    if (mode == 2 && !value.empty()) {
        // name*0*=utf-8''%XX; name*1*=%XX; ...
        std::string out = "; " + name + "*0*=utf-8'en'" + percent(value.substr(0, piece));
        value.remove_prefix(std::min(piece, value.size()));
        for (std::size_t n = 1; !value.empty(); ++n) {
            out += "; " + name + "*" + std::to_string(n) + "*=" + percent(value.substr(0, piece));
            value.remove_prefix(std::min(piece, value.size()));
        }
        return out;
    }
    return "; " + name + "*=UTF-8''" + percent(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const std::uint8_t modes = in.byte();
    const std::string_view value = in.rest();

    const media_type m = parse_media_type(value);
    if (!m.params_valid) {
        check(m.params.empty());
    }
    if (m.type.empty()) {
        check(m.params.empty() && !m.params_valid);
        return 0;
    }
    const auto slash = m.type.find('/');
    check(token(m.type.substr(0, slash)));
    check(slash == std::string::npos || token(m.type.substr(slash + 1)));
    check(lower_case(m.type));

    std::string again = m.type;
    unsigned i = 0;
    for (const auto& [name, v] : m.params) {
        check(lower_case(name));
        check(name.find('*') == std::string::npos);
        check(name.empty() || token(name));
        check(m.param(name) == v);
        const unsigned mode = (modes >> (2 * (i % 4))) & 3;
        again += write_param(name, v, mode, 1 + (modes + i) % 7);
        ++i;
    }
    const media_type round = parse_media_type(again);
    check(round.type == m.type);
    // A malformed list leaves no parameters, so the type alone is written back.
    check(round.params_valid);
    check(round.params == m.params);
    return 0;
}
