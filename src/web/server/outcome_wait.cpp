#include "web/server/outcome_wait.hpp"

#include "web/server/yield_count.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace web::server {

task<bool> wait_for_outcome(const std::function<void(std::function<void(bool)>)>& start)
{
    note_yield();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [&start](auto handler) {
            // The reporter may be on any thread: the coroutine goes on on its own executor.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            start([held](bool outcome) {
                const auto executor = asio::get_associated_executor(*held);
                asio::post(executor, [held, outcome] { std::move (*held)(outcome); });
            });
        },
        asio::use_awaitable);
}

} // namespace web::server
