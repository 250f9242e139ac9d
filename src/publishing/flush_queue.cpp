#include "publishing/flush_queue.hpp"

namespace publishing {

bool flush_queue::flush_after(const std::function<bool()>& flush)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!next_) {
        next_ = std::make_shared<round>();
    }
    const std::shared_ptr<round> mine = next_;
    // A flush that runs now began before this call: it does not count. Once it has ended, the
    // first of its waiters to wake flushes for them all.
    ended_.wait(lock, [&] { return mine->ended || !running_; });
    if (mine->ended) {
        return mine->ok;
    }
    running_ = true;
    next_.reset(); // who comes from now on waits for the next flush
    lock.unlock();
    const bool ok = flush();
    lock.lock();
    mine->ended = true;
    mine->ok = ok;
    running_ = false;
    ended_.notify_all();
    return ok;
}

} // namespace publishing
