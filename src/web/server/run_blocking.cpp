#include "web/server/run_blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web::server {

namespace {

// The pool's threads yield the processor to the loops: a loop thread that wakes while a large
// upload's bytes are being copied into the page cache runs at once, so that the requests on it
// (small pages, say) are not held up behind that copy. Only the share of a busy processor
// changes: a pool thread alone gets all of it, and its waits on the disk are not slowed.
constexpr int pool_nice = 10;

} // namespace

struct blocking_pool::impl {
    explicit impl(std::size_t n)
    {
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                // On Linux a thread's nice value is its own; failing to set it changes nothing
                // else.
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), pool_nice);
                context.run();
            });
        }
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running =
        asio::make_work_guard(context);
    std::vector<std::thread> threads;
};

namespace {

// The pool of the loop that runs on this thread; none outside a server's loops.
thread_local asio::io_context* loop_pool = nullptr;

} // namespace

blocking_pool::blocking_pool(std::size_t threads) : impl_(std::make_unique<impl>(threads)) {}

blocking_pool::~blocking_pool()
{
    // Work still running finishes first: its caller's loop (stopped, but not yet destroyed)
    // receives the result, and drops it with the caller when the loop goes.
    impl_->keep_running.reset();
    for (std::thread& t : impl_->threads) {
        t.join();
    }
}

void blocking_pool::serve(const std::function<void()>& run_loop)
{
    struct leave {
        ~leave() { loop_pool = nullptr; }
    } on_return;

    loop_pool = &impl_->context;
    run_loop();
}

namespace detail {

task<void> run_on_blocking_thread(const std::function<void()>& work)
{
    asio::io_context* pool = loop_pool;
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
    asio::io_context* pool = loop_pool;
    if (pool == nullptr) {
        resource.reset();
        return;
    }
    asio::post(*pool, [kept = std::move(resource)]() mutable { kept.reset(); });
}

} // namespace detail

} // namespace web::server
