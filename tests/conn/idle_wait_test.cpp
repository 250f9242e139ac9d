// Connections between requests: many idle at once on several event loops, parked and woken in
// any order, and bytes that arrive while the previous reply is still going out.

#include "support/test_server.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::client;
using test_support::running_server;
using web::server::request;
using web::server::response;
using web::server::task;

web::server::route_table idle_routes()
{
    web::server::route_table routes;
    routes.add("/", [](response& res, request& req) -> task<void> {
        co_await res.write("main " + req.path());
    });
    // "/crear?n=N" writes N bytes.
    routes.add("/crear", [](response& res, request& req) -> task<void> {
        co_await res.write(std::string(std::stoul(req.raw_query().substr(2)), 'x'));
    });
    return routes;
}

std::string get(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Longer than two sweeps of the waiter: a connection quiet this long has parked.
constexpr auto parks = std::chrono::milliseconds(350);

TEST(idle_wait, many_idle_connections_wake_in_any_order_and_close_cleanly)
{
    running_server server(idle_routes(), 2);
    constexpr int count = 64;
    // One connection says nothing at first: it parks before its first request.
    client silent(server.port());
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<client>(server.port()));
        clients.back()->send(get("/first" + std::to_string(i)));
        EXPECT_EQ(clients.back()->read_reply().body, "main /first" + std::to_string(i));
    }
    // Every connection parks. Every other one goes away; the rest are woken backwards.
    std::this_thread::sleep_for(parks);
    silent.send(get("/late"));
    EXPECT_EQ(silent.read_reply().body, "main /late");
    for (int i = 0; i < count; i += 2) {
        clients[static_cast<std::size_t>(i)].reset();
    }
    for (int i = count - 1; i >= 0; i -= 2) {
        auto& c = *clients[static_cast<std::size_t>(i)];
        c.send(get("/second" + std::to_string(i)));
        EXPECT_EQ(c.read_reply().body, "main /second" + std::to_string(i));
    }
    // Requests one after another: the connections wait for the next one without parking, until
    // they have been quiet for a while.
    for (int i = count - 1; i >= 0; i -= 2) {
        auto& c = *clients[static_cast<std::size_t>(i)];
        for (int r = 0; r < 3; ++r) {
            c.send(get("/busy" + std::to_string(r)));
            EXPECT_EQ(c.read_reply().body, "main /busy" + std::to_string(r));
        }
    }
    // Parked again, a connection wakes again; a request that arrives in two pieces far apart is
    // waited for, not taken for an idle connection.
    std::this_thread::sleep_for(parks);
    auto& c = *clients[1];
    const std::string split = get("/split");
    c.send(split.substr(0, 7));
    std::this_thread::sleep_for(parks);
    c.send(split.substr(7));
    EXPECT_EQ(c.read_reply().body, "main /split");
    EXPECT_FALSE(c.closed_within(100));
}

TEST(idle_wait, request_that_arrives_while_a_reply_is_blocked_is_served_next)
{
    running_server server(idle_routes());
    client c(server.port());
    // A busy client: its connection waits for each next request itself.
    for (int r = 0; r < 2; ++r) {
        c.send(get("/first"));
        EXPECT_EQ(c.read_reply().body, "main /first");
    }
    // The reply is larger than the socket buffers hold, so the server is still writing it when
    // the next request arrives; it must read that request once the reply is out.
    constexpr std::size_t large = 16 << 20;
    c.send(get("/crear?n=" + std::to_string(large)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send(get("/next"));
    EXPECT_EQ(c.read_reply().body.size(), large);
    EXPECT_EQ(c.read_reply().body, "main /next");
    // Back to idle: a later request still wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(get("/later"));
    EXPECT_EQ(c.read_reply().body, "main /later");
}

} // namespace
