#include "web/server/pause.hpp"

#include "web/server/yield_count.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace web::server {

task<void> pause(std::chrono::milliseconds how_long)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(how_long);
    note_yield();
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace web::server
