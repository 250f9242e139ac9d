// The connection and its reply framing, driven over loopback against an in-process server.

#include "support/test_server.hpp"
#include "web/server/connection.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using test_support::client;
using test_support::exchange;
using test_support::reply;
using test_support::running_server;
using web::server::request;
using web::server::response;
using web::server::task;

task<void> write_text(response& res, std::string text)
{
    co_await res.write(text);
}

/// A route table whose handlers say who they are, plus a few that exercise the framing:
/// "/crear?n=N" writes N bytes, "/publicar" echoes the body, "/eliminar" throws.
web::server::route_table test_routes()
{
    web::server::route_table routes;
    routes.add("/", [](response& res, request& req) -> task<void> {
        co_await res.write("main " + req.path());
    });
    routes.add("/crear", [](response& res, request& req) -> task<void> {
        const auto& q = req.raw_query();
        if (q.starts_with("n=")) {
            co_await res.write(std::string(std::stoul(q.substr(2)), 'x'));
        }
    });
    routes.add("/publicar", [](response& res, request& req) -> task<void> {
        std::string body;
        char buf[7000];
        for (;;) {
            const std::size_t n = co_await req.read_body(buf);
            if (n == 0) {
                break;
            }
            body.append(buf, n);
        }
        co_await res.write("got " + std::to_string(body.size()) + ":" + body.substr(0, 16) +
                           (req.body_failed() ? " failed" : ""));
    });
    routes.add("/uploads/", [](response& res, request& req) -> task<void> {
        co_await write_text(res, "uploads " + req.path());
    });
    routes.add("/eliminar", [](response&, request&) -> task<void> {
        throw std::runtime_error("handler failure");
        co_return;
    });
    return routes;
}

class connection_test : public testing::Test {
protected:
    running_server server{test_routes()};

    reply get(std::string_view request_bytes, bool no_body = false)
    {
        return exchange(server.port(), request_bytes, no_body);
    }
};

TEST_F(connection_test, routes_every_path_to_one_handler)
{
    struct row {
        std::string target;
        std::string body;
    };

    const row rows[] = {
        {"/", "main /"},
        {"/no/such/page", "main /no/such/page"},
        {"/crear/", "main /crear/"},
        {"/Crear", "main /Crear"},
        {"/%63rear", ""},
        {"/uploads%2Fa", "main /uploads/a"},
        {"/uploads/", "uploads /uploads/"},
        {"/uploads/x/y", "uploads /uploads/x/y"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        const auto rep = get("GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, r.body);
    }
}

TEST_F(connection_test, redirects_with_exact_reply)
{
    struct row {
        std::string method;
        std::string target;
        std::string location;
    };

    const row rows[] = {
        {"GET", "/uploads", "/uploads/"},      {"GET", "/uploads?x=1", "/uploads/?x=1"},
        {"GET", "//crear", "/crear"},          {"GET", "/a/../publicar?y=2", "/publicar?y=2"},
        {"GET", "/uploads/./a", "/uploads/a"}, {"GET", "//uploads", "/uploads/"},
        {"GET", "//a%20b", "/a%20b"},          {"POST", "/uploads", "/uploads/"},
        {"HEAD", "/uploads", "/uploads/"},     {"CONNECT", "/uploads", "/uploads/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        const auto rep =
            get(r.method + " " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n", r.method == "HEAD");
        EXPECT_EQ(rep.status_line, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(rep.get("Location"), r.location);
        const bool get_or_head = r.method == "GET" || r.method == "HEAD";
        EXPECT_EQ(rep.get("Content-Type"), get_or_head ? "text/html; charset=utf-8" : "");
        EXPECT_EQ(rep.body, r.method == "GET"
                                ? "<a href=\"" + r.location + "\">Moved Permanently</a>.\n\n"
                                : "");
    }
}

TEST_F(connection_test, connect_requests_are_not_cleaned)
{
    EXPECT_EQ(get("CONNECT /./crear HTTP/1.1\r\nHost: x\r\n\r\n").body, "main /./crear");
    EXPECT_EQ(get("CONNECT /crear HTTP/1.1\r\n\r\n").status, 200);
    const auto rep = get("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(rep.status, 301);
    EXPECT_EQ(rep.get("Location"), "/");
    EXPECT_EQ(rep.body, "");
}

TEST_F(connection_test, own_replies_are_exact_and_close)
{
    struct row {
        std::string name;
        std::string request;
        std::string reply;
    };

    const std::string tail =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    const row rows[] = {
        {"no host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header" + tail +
             "400 Bad Request: missing required Host header"},
        {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + tail +
             "505 HTTP Version Not Supported: unsupported protocol version"},
        {"transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented" + tail + "Unsupported transfer encoding"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: malformed Host header" + tail +
             "400 Bad Request: malformed Host header"},
        {"name with space", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header name" + tail +
             "400 Bad Request: invalid header name"},
        {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request"},
        {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request"},
        {"absolute target with two ports", "GET http://x:80:80/ HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        client c(server.port());
        c.send(r.request);
        EXPECT_EQ(c.read_all(), r.reply);
    }
}

TEST_F(connection_test, head_over_the_limit_gets_431)
{
    client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a') + "\r\n\r\n");
    const std::string tail =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(c.read_all(), "HTTP/1.1 431 Request Header Fields Too Large" + tail +
                                "431 Request Header Fields Too Large");
}

TEST_F(connection_test, asterisk_targets)
{
    const auto options = get("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.get("Content-Length"), "0");

    client c(server.port());
    c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto bad = c.read_reply();
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.get("Connection"), "close");
    EXPECT_EQ(bad.body, "");
    EXPECT_TRUE(c.closed_within(2000));

    client pri(server.port());
    pri.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    const auto preface = pri.read_reply();
    EXPECT_EQ(preface.status, 400);
    EXPECT_EQ(preface.get("Connection"), "close");
    EXPECT_TRUE(pri.closed_within(2000));
}

TEST_F(connection_test, framing_by_body_size_and_version)
{
    struct row {
        std::string name;
        std::string request;
        bool no_body;
        std::string content_length; // "" when absent
        bool chunked;
        std::size_t body_size;
    };

    const row rows[] = {
        {"empty", "GET /crear HTTP/1.1\r\nHost: x\r\n\r\n", false, "0", false, 0},
        {"2048 bytes", "GET /crear?n=2048 HTTP/1.1\r\nHost: x\r\n\r\n", false, "2048", false, 2048},
        {"2049 bytes", "GET /crear?n=2049 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", true, 2049},
        {"large", "GET /crear?n=300000 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", true, 300000},
        {"head empty", "HEAD /crear HTTP/1.1\r\nHost: x\r\n\r\n", true, "", false, 0},
        {"head small", "HEAD /crear?n=10 HTTP/1.1\r\nHost: x\r\n\r\n", true, "10", false, 0},
        {"head large", "HEAD /crear?n=5000 HTTP/1.1\r\nHost: x\r\n\r\n", true, "", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto rep = get(r.request, r.no_body);
        EXPECT_EQ(rep.status_line, "HTTP/1.1 200 OK");
        EXPECT_TRUE(rep.has("Date"));
        EXPECT_EQ(rep.get("Content-Length"), r.content_length);
        EXPECT_EQ(rep.get("Transfer-Encoding"), r.chunked ? "chunked" : "");
        EXPECT_EQ(rep.body.size(), r.body_size);
    }
}

TEST_F(connection_test, http_1_0_replies)
{
    client c(server.port());
    c.send("GET /crear?n=5000 HTTP/1.0\r\n\r\n");
    const std::string all = c.read_all();
    EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(all.find("Content-Length"), std::string::npos);
    EXPECT_EQ(all.find("chunked"), std::string::npos);
    EXPECT_TRUE(all.ends_with(std::string(5000, 'x')));

    client k(server.port());
    k.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const auto first = k.read_reply();
    EXPECT_EQ(first.get("Connection"), "keep-alive");
    k.send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(k.read_reply().body, "main /x");
    EXPECT_TRUE(k.closed_within(2000));
}

TEST_F(connection_test, connection_tokens_count_on_every_field_line)
{
    client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read_reply().get("Connection"), "close");
    EXPECT_TRUE(c.closed_within(2000));

    client k(server.port());
    k.send("GET / HTTP/1.0\r\nConnection: TE\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(k.read_reply().get("Connection"), "keep-alive");
    k.send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(k.read_reply().body, "main /x");
}

TEST_F(connection_test, chunk_data_ends_in_crlf_or_the_connection_ends)
{
    // A chunk declared one byte longer than its data: read leniently, its CR would be data and
    // the request hidden after it would be served.
    const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "4\r\nabc\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";

    // Found by the server while draining: nothing was answered yet, so the request gets 400.
    client drained(server.port());
    drained.send("POST / HTTP/1.1\r\n" + chunked + body);
    EXPECT_EQ(drained.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                  "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");

    // Found by the handler: its reply stands, and the connection ends after it.
    client read(server.port());
    read.send("POST /publicar HTTP/1.1\r\n" + chunked + body);
    const auto rep = read.read_reply();
    EXPECT_EQ(rep.body, "got 4:abc\r failed");
    EXPECT_EQ(rep.get("Connection"), "close");
    EXPECT_TRUE(read.closed_within(2000));

    // Bare LF stays a line end of the size line and of the trailer section.
    const auto lenient = get("POST /publicar HTTP/1.1\r\n" + chunked + "3\nabc\r\n0\nT: v\n\n");
    EXPECT_EQ(lenient.body, "got 3:abc");
}

// Replies to requests that arrived together may leave together, but in order, a large one
// between small ones included; those ahead of an incomplete request go out before the server
// waits for its rest.
TEST_F(connection_test, pipelined_requests_answer_in_order)
{
    client c(server.port());
    c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"
           "GET /crear?n=200000 HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHo");
    EXPECT_EQ(c.read_reply().body, "main /a");
    EXPECT_EQ(c.read_reply().body, "main /b");
    EXPECT_EQ(c.read_reply().body, "got 3:abc");
    EXPECT_EQ(c.read_reply().body, std::string(200000, 'x'));
    EXPECT_EQ(c.read_reply().body, "main /c");
    c.send("st: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "main /d");
    EXPECT_FALSE(c.closed_within(200));
}

TEST_F(connection_test, request_bodies)
{
    const auto chunked = get("POST /publicar HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             "\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: t\r\n\r\n");
    EXPECT_EQ(chunked.body, "got 7:abcdefg");

    const std::string big(100000, 'b');
    const auto sized =
        get("PUT /publicar HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + big);
    EXPECT_EQ(sized.body, "got 100000:bbbbbbbbbbbbbbbb");

    client c(server.port());
    c.send("POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    c.shutdown_send();
    EXPECT_EQ(c.read_reply().body, "got 3:abc failed");
}

TEST_F(connection_test, unread_bodies_are_drained_or_close)
{
    client small(server.port());
    small.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
               std::string(1000, 'z') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(small.read_reply().get("Connection"), "");
    EXPECT_EQ(small.read_reply().body, "main /next");

    client large(server.port());
    large.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
    const auto rep = large.read_reply();
    EXPECT_EQ(rep.body, "main /");
    EXPECT_EQ(rep.get("Connection"), "close");
    EXPECT_TRUE(large.closed_within(2000));

    client chunked(server.port());
    chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(chunked.read_reply().body, "main /");
    EXPECT_EQ(chunked.read_reply().body, "main /after");
}

TEST_F(connection_test, expect_continue)
{
    client reads(server.port());
    reads.send("POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\n\r\n");
    const auto interim = reads.read_reply(true);
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    reads.send("hello");
    EXPECT_EQ(reads.read_reply().body, "got 5:hello");

    client ignores(server.port());
    ignores.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                 "Expect: 100-continue\r\n\r\n");
    const auto rep = ignores.read_reply();
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.get("Connection"), "close");
    EXPECT_TRUE(ignores.closed_within(2000));

    client other(server.port());
    other.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
    const auto refused = other.read_reply();
    EXPECT_EQ(refused.status_line, "HTTP/1.1 417 Expectation Failed");
    EXPECT_EQ(refused.get("Connection"), "close");
    EXPECT_EQ(refused.get("Content-Length"), "0");
    EXPECT_TRUE(other.closed_within(2000));
}

TEST_F(connection_test, handler_failure_closes_only_its_connection)
{
    testing::internal::CaptureStderr();
    client failing(server.port());
    failing.send("GET /eliminar HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(failing.read_all(), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": handler failure\n"), std::string::npos) << log;
    EXPECT_EQ(get("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, "main /");
}

TEST_F(connection_test, line_ends_after_a_post_are_skipped)
{
    client c(server.port());
    c.send("POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na\r\n\r\n"
           "GET /z HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "got 1:a");
    EXPECT_EQ(c.read_reply().body, "main /z");
}

} // namespace
