// The chunked transfer coding, decoded from pieces of any size.
//
// Input: byte 0 picks the piece size the bytes arrive in, byte 1 the most data taken per step,
// byte 2 the case: even, the rest is a chunked body as received; odd, the rest is data that is
// encoded (chunk sizes, extensions and trailer fields chosen by the following bytes) and followed
// by the next request. Invariants: the pieces do not change the data or the outcome; each step
// stays within its input and its data limit; done and error are final; an encoded body decodes to
// its data and ends exactly where it ends.
#include "fuzz_support.hpp"
#include "web/http/chunked.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using web::http::chunked_decoder;

struct decoded {
    std::string data;
    chunked_decoder::status outcome = chunked_decoder::status::need_more;
    std::size_t consumed = 0; // bytes of the input eaten in all
};

decoded decode(std::string_view body, std::size_t piece, std::size_t max_data)
{
    chunked_decoder dec;
    decoded out;
    std::string pending;
    std::size_t fed = 0;
    for (;;) {
        const auto s = dec.next(pending, max_data);
        check(s.consumed <= pending.size());
        out.consumed += s.consumed;
        if (s.what == chunked_decoder::status::data) {
            check(!s.data.empty() && s.data.size() <= std::max<std::size_t>(max_data, 1));
            // The data is a view of the input that ends where the consumed bytes end.
            check(s.data.data() >= pending.data() &&
                  s.data.data() + s.data.size() == pending.data() + s.consumed);
            out.data.append(s.data);
        }
        pending.erase(0, s.consumed);
        if (s.what == chunked_decoder::status::done || s.what == chunked_decoder::status::error) {
            check(dec.finished() == (s.what == chunked_decoder::status::done));
            // Final: asked again, with or without more bytes, it says the same and eats nothing.
            for (std::string_view more :
                 {std::string_view(pending), std::string_view("0\r\n\r\n")}) {
                const auto again = dec.next(more, max_data);
                check(again.what == s.what && again.consumed == 0);
            }
            out.outcome = s.what;
            return out;
        }
        if (s.what == chunked_decoder::status::need_more) {
            if (fed == body.size()) {
                out.outcome = s.what;
                return out;
            }
            const std::size_t n = std::min(piece, body.size() - fed);
            pending.append(body.substr(fed, n));
            fed += n;
        }
    }
}

// `data` in chunks whose sizes, extensions and trailer come from `choices`.
std::string encode(std::string_view data, fuzz::input& choices)
{
    std::string out;
    while (!data.empty()) {
        const std::uint8_t c = choices.byte();
        const std::size_t n = std::min<std::size_t>(1 + c % 40, data.size());
        const std::string_view hex = (c & 0x40) != 0 ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string digits;
        for (std::size_t v = n; v > 0; v /= 16) {
            digits.insert(digits.begin(), hex[v % 16]);
        }
        if ((c & 0x80) != 0) {
            digits.insert(0, "00");
        }
        out += digits;
        if ((c & 0x20) != 0) {
            out += ";ext=\"v\" ; flag";
        }
        out += "\r\n";
        out.append(data.substr(0, n));
        out += "\r\n";
        data.remove_prefix(n);
    }
    const std::uint8_t last = choices.byte();
    out += (last & 1) != 0 ? "000" : "0";
    if ((last & 2) != 0) {
        out += "; last=1";
    }
    out += "\r\n";
    if ((last & 4) != 0) {
        out += "Trailer-One: a\r\nTrailer-Two: b c\r\n";
    }
    out += "\r\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const std::size_t piece = 1 + in.byte() % 64;
    const std::size_t max_data = in.byte() % 80; // 0 counts as 1
    const bool encoded = (in.byte() & 1) != 0;

    if (!encoded) {
        const std::string_view body = in.rest();
        const decoded whole = decode(body, body.size() + 1, body.size() + 1);
        const decoded pieces = decode(body, piece, max_data);
        check(whole.outcome == pieces.outcome);
        check(whole.data == pieces.data);
        check(whole.consumed <= body.size() && whole.data.size() <= whole.consumed);
        if (whole.outcome == chunked_decoder::status::done) {
            check(whole.consumed == pieces.consumed);
        }
        return 0;
    }

    const std::string_view content = in.until('\0');
    std::string body = encode(content, in);
    const std::size_t body_size = body.size();
    body += "GET /next HTTP/1.1\r\n\r\n"; // pipelined: not part of the body
    for (const std::size_t p : {body.size() + 1, piece}) {
        const decoded d = decode(body, p, max_data);
        check(d.outcome == chunked_decoder::status::done);
        check(d.data == content);
        check(d.consumed == body_size);
    }
    return 0;
}
