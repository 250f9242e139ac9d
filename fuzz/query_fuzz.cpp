// Query strings and URL-encoded bodies on arbitrary bytes.
//
// Invariants: every field found survives a round trip (escaped again, it parses to the same
// fields without error); a query without "%" and ";" parses without error.
#include "fuzz_support.hpp"
#include "web/form/query.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using namespace web::form;

std::string escape(std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view query(reinterpret_cast<const char*>(data), size);
    form_values values;
    form_error e = parse_query(query, values);
    if (query.find_first_of("%;") == std::string_view::npos) {
        check(e == form_error::none);
    }
    std::string again;
    for (const auto& [name, vs] : values) {
        check(!vs.empty());
        for (const auto& v : vs) {
            again += escape(name) + "=" + escape(v) + "&";
        }
    }
    form_values round;
    check(parse_query(again, round) == form_error::none);
    check(round == values);
    return 0;
}
