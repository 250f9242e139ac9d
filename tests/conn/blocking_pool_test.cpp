// The server's blocking pool: bulk work (a large upload's copying) yields the processor to the
// loops; the work a reply waits for runs at the loops' own priority.

#include "support/test_server.hpp"
#include "web/server/run_blocking.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using test_support::client;
using test_support::running_server;
using web::server::blocking_kind;
using web::server::task;

int own_nice()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(blocking_pool, bulk_work_runs_below_the_loops_and_prompt_work_beside_them)
{
    web::server::route_table routes;
    routes.add("/", [](web::server::response& res, web::server::request&) -> task<void> {
        const int loop = own_nice();
        const int prompt = co_await web::server::run_blocking(own_nice);
        const int bulk = co_await web::server::run_blocking(own_nice, blocking_kind::bulk);
        co_await res.write(std::to_string(loop) + " " + std::to_string(prompt) + " " +
                           std::to_string(bulk));
    });
    running_server server(std::move(routes));
    client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const int base = own_nice(); // the loops' and the prompt threads' inherit this one's
    EXPECT_EQ(c.read_reply().body, std::to_string(base) + " " + std::to_string(base) + " " +
                                       std::to_string(std::min(base + 10, 19)));
}

} // namespace
