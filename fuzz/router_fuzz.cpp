// Path cleaning and the service's route table.
//
// Input: byte 0 picks the method; the rest is a request target, and also a path to clean.
// Invariants: a cleaned path keeps its root, has no empty, "." or ".." element (".." only
// leading an unrooted path) and cleans to itself; a cleaned URL path starts with "/"; a request
// goes to the handler whose pattern its decoded path matches, and only with a clean path; a
// redirect leads to a local path (never "//" or "/\", which browsers take for another host),
// holds no byte that cannot stand in a header, and is followed, in one step, by a handler.
#include "fuzz_support.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"
#include "web/http/request_head.hpp"
#include "web/http/router.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz::check;
using fuzz::service_routes;
using enum fuzz::service_route;
using namespace web::http;

std::vector<std::string_view> elements(std::string_view p)
{
    std::vector<std::string_view> out;
    while (true) {
        const auto slash = p.find('/');
        out.push_back(p.substr(0, slash));
        if (slash == std::string_view::npos) {
            return out;
        }
        p.remove_prefix(slash + 1);
    }
}

void check_clean_path(std::string_view p)
{
    const std::string c = clean_path(p);
    check(clean_path(c) == c);
    if (c == ".") {
        return;
    }
    const bool rooted = !p.empty() && p.front() == '/';
    check(c.starts_with('/') == rooted);
    if (c == "/") {
        return;
    }
    auto parts = elements(rooted ? std::string_view(c).substr(1) : std::string_view(c));
    bool leading = !rooted;
    for (std::string_view e : parts) {
        check(!e.empty() && e != ".");
        if (e == "..") {
            check(leading); // only at the start of an unrooted path
        } else {
            leading = false;
        }
    }
}

void check_clean_url_path(std::string_view p)
{
    const std::string c = clean_url_path(p);
    check(c.starts_with('/'));
    check(clean_url_path(c) == c);
    check(c.ends_with('/') == (p.ends_with('/') || c == "/"));
    if (c == "/") {
        return;
    }
    std::string_view inner = std::string_view(c).substr(1);
    if (inner.ends_with('/')) {
        inner.remove_suffix(1);
    }
    for (std::string_view e : elements(inner)) {
        check(!e.empty() && e != "." && e != "..");
    }
}

bool parse(std::string_view method, std::string_view target, request_head& out)
{
    const std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    return parse_request_head(req, 0, out).status == parse_status::complete;
}

void check_location(std::string_view location)
{
    check(location.starts_with('/'));
    check(!location.starts_with("//") && !location.starts_with("/\\"));
    for (char c : location) {
        const auto u = static_cast<unsigned char>(c);
        check(u > 0x20 && u != 0x7f);
    }
}

void check_route(std::string_view method, const request_head& h)
{
    const route_decision d = service_routes().route(h);
    check(d.what != route_decision::kind::not_found);
    if (h.target == "*") {
        check(d.what == (method == "OPTIONS" ? route_decision::kind::options_star
                                             : route_decision::kind::bad_star));
        return;
    }
    check(d.what == route_decision::kind::handler || d.what == route_decision::kind::redirect);
    if (d.what == route_decision::kind::redirect) {
        check_location(d.location);
        if (method == "CONNECT") {
            return;
        }
        request_head again;
        check(parse("GET", d.location, again));
        const route_decision next = service_routes().route(again);
        check(next.what == route_decision::kind::handler);
        return;
    }
    if (method != "CONNECT") {
        const std::string_view routed = h.raw_path_escaped ? h.raw_path : h.path;
        check(clean_url_path(routed) == routed);
    }
    switch (d.index) {
    case crear:
        check(h.path == "/crear");
        break;
    case publicar:
        check(h.path == "/publicar");
        break;
    case eliminar:
        check(h.path == "/eliminar");
        break;
    case uploads:
        check(h.path.starts_with("/uploads/"));
        break;
    case main_page:
        // A received spelling is matched segment by segment, so "%2F" keeps "/uploads%2Fx"
        // whole; otherwise the decoded path is what the other patterns would take.
        if (!h.raw_path_escaped) {
            check(h.path != "/crear" && h.path != "/publicar" && h.path != "/eliminar" &&
                  !h.path.starts_with("/uploads/"));
        }
        break;
    default:
        check(false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::string_view methods[] = {"GET",     "HEAD",    "POST",   "PUT",
                                                   "OPTIONS", "CONNECT", "DELETE", "PATCH"};
    fuzz::input in(data, size);
    const std::string_view method = methods[in.byte() % std::size(methods)];
    const std::string_view target = in.rest();

    check_clean_path(target);
    check_clean_url_path(target);
    if (const auto decoded = unescape_path(target)) {
        check_clean_url_path(*decoded);
    }

    request_head h;
    if (parse(method, target, h)) {
        check_route(method, h);
    }
    return 0;
}
