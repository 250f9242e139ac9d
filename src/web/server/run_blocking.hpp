#pragma once

// Blocking work off the event loops. A call that waits on the disk (a flush to stable storage)
// would hold one of the few loop threads, and every connection on it, for the whole wait; on a
// pool of threads made for waiting, the loop keeps serving, and many such waits are in flight at
// once, so that the file system can commit them together.

#include "web/server/task.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace web::server {

namespace detail {
struct lanes;
} // namespace detail

/// What a piece of blocking work holds up, and so how soon it runs.
enum class blocking_kind {
    /// A reply waits for it (a flush before a receipt, a listing): it runs at the loops' priority.
    prompt,
    /// It sets the pace of a large transfer (a large upload's bytes copied into its spill file):
    /// it runs at a lower priority than the loops, so that the requests on a loop that shares a
    /// busy processor with it are not held up behind it.
    bulk,
};

/// Threads for blocking work, shared by the event loops of one server: `threads` for each kind.
class blocking_pool {
public:
    explicit blocking_pool(std::size_t threads);
    /// Waits for the work handed to the pool to finish.
    ~blocking_pool();
    blocking_pool(const blocking_pool&) = delete;
    blocking_pool& operator=(const blocking_pool&) = delete;

    /// Calls `run_loop` (an event loop's run) on the calling thread with run_blocking() handing
    /// its work to this pool.
    void serve(const std::function<void()>& run_loop);

private:
    std::unique_ptr<detail::lanes> lanes_;
};

namespace detail {

/// Runs `work` on the pool of the calling thread's loop, in place when there is none.
task<void> run_on_blocking_thread(const std::function<void()>& work, blocking_kind kind);

/// Drops `resource` on the pool of the calling thread's loop, in place when there is none.
void release_on_blocking_thread(std::shared_ptr<void> resource);

} // namespace detail

/// A holder of `resource` whose end lets it go on a blocking thread when it ends on a loop: the
/// last release of a spill file removes it, which waits on the disk.
[[nodiscard]] inline std::shared_ptr<void> released_off_loop(std::shared_ptr<void> resource)
{
    void* at = resource.get();
    return {at, [kept = std::move(resource)](void*) mutable {
                detail::release_on_blocking_thread(std::move(kept));
            }};
}

/// Runs `work()` on a thread of the server's blocking pool and resumes the caller on its own
/// executor with the result (or the exception). The caller stays suspended meanwhile, so what
/// `work` reaches through it (a request's content) is touched by one thread at a time. Outside a
/// server's loop (a connection driven directly by a test) `work` runs in place.
template <typename F>
task<std::invoke_result_t<F&>> run_blocking(F work, blocking_kind kind = blocking_kind::prompt)
{
    using result_type = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<result_type>) {
        co_await detail::run_on_blocking_thread([&work] { work(); }, kind);
    } else {
        std::optional<result_type> result;
        co_await detail::run_on_blocking_thread([&] { result.emplace(work()); }, kind);
        co_return std::move(*result);
    }
}

} // namespace web::server
