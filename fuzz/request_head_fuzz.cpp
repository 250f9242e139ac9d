// Request heads, paths, routing and the chunked coding on arbitrary bytes.
//
// Input: byte 0 picks where the head is cut in two, byte 1 the piece size for the chunked body;
// the rest is the request. Invariants: a head read in two steps reads as in one; what is read
// escapes, cleans and routes consistently; a chunked body decodes alike whatever the pieces.
#include "fuzz_support.hpp"
#include "web/http/chunked.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"
#include "web/http/request_head.hpp"
#include "web/http/router.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using namespace web::http;

bool same_head(const request_head& a, const request_head& b)
{
    if (a.method != b.method || a.target != b.target || a.path != b.path ||
        a.raw_path != b.raw_path || a.raw_path_escaped != b.raw_path_escaped ||
        a.raw_query != b.raw_query || a.major != b.major || a.minor != b.minor ||
        a.framing != b.framing || a.content_length != b.content_length ||
        a.conflicting_framing != b.conflicting_framing ||
        a.headers.fields().size() != b.headers.fields().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.headers.fields().size(); ++i) {
        const auto& fa = a.headers.fields()[i];
        const auto& fb = b.headers.fields()[i];
        if (fa.name != fb.name || fa.value != fb.value) {
            return false;
        }
    }
    return true;
}

void check_paths(const request_head& h)
{
    // A raw path is kept only for another spelling of the decoded path, and counts as an
    // escaping only when it is a valid one.
    if (!h.raw_path.empty()) {
        check(escape_path(h.path) != h.raw_path);
        auto back = unescape_path(h.raw_path);
        check(back && *back == h.path);
    }
    check(!h.raw_path_escaped || valid_path_escaping(h.raw_path));
    std::string cp = clean_url_path(h.raw_path_escaped ? h.raw_path : h.path);
    check(!cp.empty() && cp.front() == '/');
    check(clean_url_path(cp) == cp);
    std::string c = clean_path(h.path);
    check(clean_path(c) == c);
}

void check_route(const request_head& h)
{
    route_decision d = fuzz::service_routes().route(h);
    check(d.what != route_decision::kind::not_found);
    if (d.what != route_decision::kind::redirect) {
        return;
    }
    check(!d.location.empty() && d.location.front() == '/');
    if (h.method == "CONNECT") {
        return;
    }
    // A redirect leads, in one step, to a path the table serves without redirecting again.
    request_head again;
    std::string req = "GET " + d.location + " HTTP/1.1\r\nHost: a\r\n\r\n";
    head_result r = parse_request_head(req, 0, again);
    check(r.status == parse_status::complete);
    check(fuzz::service_routes().route(again).what == route_decision::kind::handler);
}

// Decodes `body` in pieces of `piece` bytes; returns the data and the final status.
std::pair<std::string, chunked_decoder::status> decode(std::string_view body, std::size_t piece,
                                                       std::size_t max_data)
{
    chunked_decoder dec(4096);
    std::string out;
    std::string pending;
    std::size_t fed = 0;
    while (true) {
        auto s = dec.next(pending, max_data);
        check(s.consumed <= pending.size());
        if (s.what == chunked_decoder::status::data) {
            check(!s.data.empty() && s.data.size() <= max_data);
            check(s.data.data() + s.data.size() == pending.data() + s.consumed);
            out.append(s.data);
        }
        pending.erase(0, s.consumed);
        if (s.what == chunked_decoder::status::done || s.what == chunked_decoder::status::error) {
            return {out, s.what};
        }
        if (s.what == chunked_decoder::status::need_more) {
            if (fed == body.size()) {
                return {out, s.what};
            }
            std::size_t n = std::min(piece, body.size() - fed);
            pending.append(body.substr(fed, n));
            fed += n;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t split = data[0] % (input.size() + 1);
    const std::size_t piece = 1 + data[1] % 64;

    request_head whole;
    head_result one = parse_request_head(input, 0, whole);
    check(one.consumed <= input.size());

    request_head parts;
    head_result first = parse_request_head(input.substr(0, split), 0, parts);
    if (first.status == parse_status::need_more) {
        head_result second = parse_request_head(input, split, parts);
        check(second.status == one.status && second.consumed == one.consumed &&
              second.error == one.error);
        if (one.status == parse_status::complete) {
            check(same_head(whole, parts));
        }
    } else {
        // The cut falls after the end of the head: the first part holds all of it.
        check(first.status == one.status && first.consumed == one.consumed &&
              first.error == one.error);
    }

    if (one.status == parse_status::complete) {
        check(one.consumed > 0 && input[one.consumed - 1] == '\n');
        check(!whole.method.empty());
        check(whole.framing != body_framing::length || whole.headers.contains("Content-Length"));
        check_paths(whole);
        check_route(whole);
    }

    // The bytes after the head (or all of them) as a chunked body.
    std::string_view body =
        one.status == parse_status::complete ? input.substr(one.consumed) : input;
    auto [all, all_status] = decode(body, body.size() + 1, body.size() + 1);
    auto [pieces, pieces_status] = decode(body, piece, piece);
    check(all_status == pieces_status);
    check(all == pieces);
    return 0;
}
