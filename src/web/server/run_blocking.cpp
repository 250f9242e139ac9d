#include "web/server/run_blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace web::server {

struct blocking_pool::impl {
    explicit impl(std::size_t n) : threads(n) {}

    asio::thread_pool threads;
};

namespace {

// The pool of the loop that runs on this thread; none outside a server's loops.
thread_local asio::thread_pool* loop_pool = nullptr;

} // namespace

blocking_pool::blocking_pool(std::size_t threads) : impl_(std::make_unique<impl>(threads)) {}

blocking_pool::~blocking_pool()
{
    // Work still running finishes first: its caller's loop (stopped, but not yet destroyed)
    // receives the result, and drops it with the caller when the loop goes.
    impl_->threads.join();
}

void blocking_pool::serve(const std::function<void()>& run_loop)
{
    struct leave {
        ~leave() { loop_pool = nullptr; }
    } on_return;

    loop_pool = &impl_->threads;
    run_loop();
}

namespace detail {

task<void> run_on_blocking_thread(const std::function<void()>& work)
{
    asio::thread_pool* pool = loop_pool;
    if (pool == nullptr) {
        work();
        co_return;
    }
    // A coroutine of its own on the pool; its end (or its exception) comes back to this one on
    // this one's own executor.
    co_await asio::co_spawn(
        pool->get_executor(),
        [&work]() -> task<void> {
            work();
            co_return;
        },
        asio::use_awaitable);
}

void release_on_blocking_thread(std::shared_ptr<void> resource)
{
    asio::thread_pool* pool = loop_pool;
    if (pool == nullptr) {
        resource.reset();
        return;
    }
    asio::post(*pool, [kept = std::move(resource)]() mutable { kept.reset(); });
}

} // namespace detail

} // namespace web::server
