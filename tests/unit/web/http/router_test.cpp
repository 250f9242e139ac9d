/*
 * Checks that a router maps a parsed request head to a handler index, a redirect location, or an
 * asterisk or not-found outcome. Each router is built by adding path patterns in order, and each
 * add returns that pattern's index. Each target is put into a full request head text, parsed with
 * parse_request_head and then passed to route. The system table cases cover exact paths, a prefix
 * pattern ending in "/", decoding done once, cleaning and trailing-slash redirects, CONNECT
 * targets and the asterisk. The last test uses a table with no "/" pattern, so an unmatched path
 * is not_found there.
 */
#include "web/http/router.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace web::http {
namespace {

// The system's route table, in its order of registration.
enum route : std::size_t { main_page, crear, publicar, uploads, eliminar };

// The checks tie each add result to the route enum, so the enum values stay equal to registration
// order; adding a pattern anywhere but the end shifts the indices and fails these checks.
router system_routes()
{
    router r;
    EXPECT_EQ(r.add("/"), main_page);
    EXPECT_EQ(r.add("/crear"), crear);
    EXPECT_EQ(r.add("/publicar"), publicar);
    EXPECT_EQ(r.add("/uploads/"), uploads);
    EXPECT_EQ(r.add("/eliminar"), eliminar);
    return r;
}

// Builds a request line, one Host header and the blank line that ends the head, then parses it
// from offset 0. A parse failure is reported with the input text, but the head is still returned
// and routed.
request_head head_of(const std::string& method, const std::string& target,
                     const std::string& version = "HTTP/1.1")
{
    request_head h;
    std::string input = method + " " + target + " " + version + "\r\nHost: a\r\n\r\n";
    EXPECT_EQ(parse_request_head(input, 0, h).status, parse_status::complete) << input;
    return h;
}

// An expected outcome: index matters only for the handler kind, and location is empty unless a
// redirect is expected.
struct want {
    route_decision::kind what;
    std::size_t index = 0;
    std::string location;
};

want to(route index)
{
    return {route_decision::kind::handler, index, ""};
}

// The index is left at 0 because redirect cases never compare it.
want redirect(std::string location)
{
    return {route_decision::kind::redirect, 0, std::move(location)};
}

TEST(Router, SystemRouteTable)
{
    const router r = system_routes();

    struct {
        std::string method;
        std::string target;
        want w;
    } cases[] = {
        {"GET", "/", to(main_page)},
        {"GET", "/no/such/page", to(main_page)},
        {"GET", "/crear", to(crear)},
        {"GET", "/publicar", to(publicar)},
        {"PUT", "/publicar", to(publicar)},
        {"DELETE", "/eliminar", to(eliminar)},
        {"GET", "/crear?host=x", to(crear)},
        {"GET", "/crear/", to(main_page)},
        {"GET", "/publicar/", to(main_page)},
        {"GET", "/eliminar/", to(main_page)},
        {"GET", "/Crear", to(main_page)},
        {"GET", "/crear/x", to(main_page)},
        {"GET", "/%63rear", to(crear)},
        {"GET", "/uploads%2Fa", to(main_page)},
        {"GET", "/uploads%2fa/b", to(main_page)},
        {"GET", "/%2563rear", to(main_page)}, // decoded once: "%63rear" is not "crear"
        {"GET", "/a%2F..", to(main_page)},    // an escaped "/" makes no ".." segment
        {"GET", "/%2E/crear", to(main_page)},
        {"GET", "/upload%73/h1/", to(uploads)},
        {"GET", "/uploads%2Fa#", to(uploads)}, // not a valid escaping: "%2F" is a "/" again
        {"GET", "/uploads/", to(uploads)},
        {"GET", "/uploads/x/y", to(uploads)},
        {"GET", "/uploads/%2e%2e", to(uploads)}, // escaped dots are not cleaned
        {"GET", "/%2e%2e/crear", to(main_page)},
        {"GET", "/a#b", to(main_page)},
        {"GET", "http://h/crear", to(crear)},
        // trailing-slash redirect
        {"GET", "/uploads", redirect("/uploads/")},
        {"POST", "/uploads", redirect("/uploads/")},
        {"GET", "/uploads?x=1", redirect("/uploads/?x=1")},
        {"GET", "/uploads?", redirect("/uploads/")},
        {"GET", "/upload%73", redirect("/uploads/")},
        {"GET", "/upload%73?x", redirect("/uploads/?x")},
        {"GET", "//uploads", redirect("/uploads/")},
        {"GET", "/./upload%73", redirect("/uploads/")},
        {"GET", "/uploads/.", redirect("/uploads/")},
        // cleaning redirect
        {"GET", "//crear", redirect("/crear")},
        {"GET", "/a/../publicar?y=2", redirect("/publicar?y=2")},
        {"GET", "/uploads/./a", redirect("/uploads/a")},
        {"GET", "/uploads/a/../b/", redirect("/uploads/b/")},
        {"GET", "//a%20b", redirect("/a%20b")},
        {"GET", "/x/./%7E", redirect("/x/%7E")}, // escapes as received
        {"GET", "//a%2fb?q", redirect("/a%2fb?q")},
        {"GET", "//a'b", redirect("/a'b")},
        {"GET", "//a#b", redirect("/a%23b")}, // not a valid escaping: escaped anew
        {"GET", "//\xc3\xb1", redirect("/%C3%B1")},
        {"GET", "/uploads/%2e%2e/../x", redirect("/uploads/x")},
        {"GET", "/crear/.", redirect("/crear")},
        {"GET", "/uploads/..", redirect("/")},
        {"GET", "/..", redirect("/")},
        {"GET", "http://h", redirect("/")},
        {"GET", "http://h?q", redirect("/?q")},
        // CONNECT: never cleaned
        {"CONNECT", "/crear", to(crear)},
        {"CONNECT", "/uploads", redirect("/uploads/")},
        {"CONNECT", "/./crear", to(main_page)},
        {"CONNECT", "//uploads", to(main_page)},
        {"CONNECT", "/upload%73", redirect("/uploads/")},
        {"CONNECT", "/uploads%2F", to(main_page)},
        {"CONNECT", "h.example:443", redirect("/")},
        {"CONNECT", "h.example:443/publicar", to(publicar)},
        // the asterisk
        {"OPTIONS", "*", {route_decision::kind::options_star, 0, ""}},
        {"OPTIONS", "/*", to(main_page)},
        {"GET", "*", {route_decision::kind::bad_star, 0, ""}},
        {"CONNECT", "*", {route_decision::kind::bad_star, 0, ""}},
    };

    // Each case is parsed into a fresh head, so no state carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        route_decision d = r.route(head_of(c.method, c.target));
        EXPECT_EQ(d.what, c.w.what);
        if (c.w.what == route_decision::kind::handler) {
            // The index is compared only for handler outcomes, while location is always compared,
            // so handler and asterisk outcomes must carry an empty location.
            EXPECT_EQ(d.index, c.w.index);
        }
        EXPECT_EQ(d.location, c.w.location);
    }
}

// The preface line parses as a complete head with "*" as its target, and a method other than
// OPTIONS with "*" gives bad_star.
TEST(Router, Http2PrefaceIsABadAsterisk)
{
    request_head h;
    ASSERT_EQ(parse_request_head("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, h).status,
              parse_status::complete);
    EXPECT_EQ(system_routes().route(h).what, route_decision::kind::bad_star);
}

// Patterns are added as "/a/b" (index 0), "/a/" (1) and "/a/b/c/" (2). "/a/b/" is not the exact
// "/a/b", so it falls to the "/a/" prefix; "/a/b/c" redirects to its slashed form.
TEST(Router, DeeperPatternsAndNoCatchAll)
{
    router r;
    r.add("/a/b");
    r.add("/a/");
    r.add("/a/b/c/");

    struct {
        std::string target;
        route_decision::kind what;
        std::size_t index;
    } cases[] = {
        {"/a/b", route_decision::kind::handler, 0},
        {"/a/b/", route_decision::kind::handler, 1}, // below "/a/", not the exact "/a/b"
        {"/a/x", route_decision::kind::handler, 1},
        {"/a/b/c/d", route_decision::kind::handler, 2},
        {"/a/b/c", route_decision::kind::redirect, 0},
        {"/b", route_decision::kind::not_found, 0},
        {"/", route_decision::kind::not_found, 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        route_decision d = r.route(head_of("GET", c.target));
        EXPECT_EQ(d.what, c.what);
        // Non-handler outcomes are expected to carry index 0, unlike in the first test.
        EXPECT_EQ(d.index, c.index);
    }
    // Adding "x", a pattern with no leading "/", throws invalid_argument.
    EXPECT_THROW(r.add("x"), std::invalid_argument);
}

} // namespace
} // namespace web::http
