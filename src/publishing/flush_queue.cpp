#include "publishing/flush_queue.hpp"

#include "web/server/outcome_wait.hpp"

#include <memory>
#include <utility>

namespace publishing {

void pending_outcome::set(bool ok)
{
    std::function<void(bool)> waiting;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ok_ = ok;
        waiting = std::move(on_report_);
    }
    reported_.notify_all();
    if (waiting) {
        waiting(ok);
    }
}

bool pending_outcome::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    reported_.wait(lock, [this] { return ok_.has_value(); });
    return *ok_;
}

web::server::task<bool> pending_outcome::awaited()
{
    co_return co_await web::server::wait_for_outcome([this](std::function<void(bool)> resume) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ok_) {
            const bool ok = *ok_;
            lock.unlock();
            resume(ok);
            return;
        }
        on_report_ = std::move(resume);
    });
}

void flush_queue::flush_after(const std::function<bool()>& flush, report done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const bool first = !next_;
    if (first) {
        next_.emplace();
    }
    next_->push_back(std::move(done));
    if (!first) {
        return; // the first caller of the next flush reports to this one
    }
    // A flush that runs now began before this call: it does not count. Nobody but this caller
    // starts the next one, so the callers it is to serve are still those in next_ once it has
    // ended.
    ended_.wait(lock, [this] { return !running_; });
    running_ = true;
    const std::vector<report> served = std::move(*next_);
    next_.reset(); // who comes from now on waits for the next flush
    lock.unlock();
    const bool ok = flush();
    lock.lock();
    running_ = false;
    lock.unlock();
    ended_.notify_all();
    for (const report& r : served) {
        r(ok);
    }
}

bool flush_queue::next_has_runner()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return next_.has_value();
}

bool flush_queue::flush_after(const std::function<bool()>& flush)
{
    // Shared: the flushing thread may still be in set() when this caller has its outcome.
    const auto outcome = std::make_shared<pending_outcome>();
    flush_after(flush, [outcome](bool ok) { outcome->set(ok); });
    return outcome->wait();
}

} // namespace publishing
