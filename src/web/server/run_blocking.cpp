#include "web/server/run_blocking.hpp"

#include "web/server/yield_count.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web::server {

namespace {

// How much lower than the loops the threads that run bulk work are (nice 10 above theirs): a loop
// thread that wakes while a large upload's bytes are being copied into the page cache runs at
// once. Only the share of a busy processor changes: a bulk thread alone gets all of it, and its
// waits on the disk are not slowed.
constexpr int bulk_nice = 10;

// Threads that run the work handed to one I/O context, `nice` below the thread that makes them.
class lane {
public:
    lane(std::size_t threads, int nice)
    {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, nice] {
                // On Linux nice() changes the calling thread only; where it fails, the work runs
                // as it would have.
                if (nice != 0) {
                    (void)::nice(nice);
                }
                context_.run();
            });
        }
    }

    lane(const lane&) = delete;
    lane& operator=(const lane&) = delete;

    // Waits for the work handed to it to finish.
    ~lane()
    {
        keep_running_.reset();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    asio::io_context& context() noexcept { return context_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_ =
        asio::make_work_guard(context_);
    std::vector<std::thread> threads_;
};

} // namespace

namespace detail {

// A lane for each kind of work.
struct lanes {
    explicit lanes(std::size_t threads) : prompt(threads, 0), bulk(threads, bulk_nice) {}

    asio::io_context& context(blocking_kind kind) noexcept
    {
        return kind == blocking_kind::bulk ? bulk.context() : prompt.context();
    }

    lane prompt;
    lane bulk;
};

} // namespace detail

namespace {

// The pool of the loop that runs on this thread; none outside a server's loops.
thread_local detail::lanes* loop_pool = nullptr;

} // namespace

blocking_pool::blocking_pool(std::size_t threads) : lanes_(std::make_unique<detail::lanes>(threads))
{
}

// Work still running finishes first: its caller's loop (stopped, but not yet destroyed) receives
// the result, and drops it with the caller when the loop goes.
blocking_pool::~blocking_pool() = default;

void blocking_pool::serve(const std::function<void()>& run_loop)
{
    struct leave {
        ~leave() { loop_pool = nullptr; }
    } on_return;

    loop_pool = lanes_.get();
    run_loop();
}

namespace detail {

task<void> run_on_blocking_thread(const std::function<void()>& work, blocking_kind kind)
{
    lanes* pool = loop_pool;
    if (pool == nullptr) {
        work();
        co_return;
    }
    // A coroutine of its own on the pool; its end (or its exception) comes back to this one on
    // this one's own executor.
    note_yield();
    co_await asio::co_spawn(
        pool->context(kind).get_executor(),
        [&work]() -> task<void> {
            work();
            co_return;
        },
        asio::use_awaitable);
}

void release_on_blocking_thread(std::shared_ptr<void> resource)
{
    lanes* pool = loop_pool;
    if (pool == nullptr) {
        resource.reset();
        return;
    }
    asio::post(pool->context(blocking_kind::prompt),
               [kept = std::move(resource)]() mutable { kept.reset(); });
}

} // namespace detail

} // namespace web::server
