#pragma once

// Group commit for the flushes of one directory: publications renamed into it at about the same
// time share one flush, as a database's transactions share a log write. A flush covers what was
// in the directory when it began, so a rename made while one runs waits for the next flush; that
// one starts as soon as the running one ends and covers every rename that waited meanwhile. A
// flush that fails fails every caller that waited on it; the next callers try again.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace publishing {

/// The flushes of one directory, shared by the threads that wait on them.
class flush_queue {
public:
    /// The outcome of a flush that began after this call: `flush` on this thread when none runs,
    /// else a later flush, run by this caller or by another one that waits with it. Blocking.
    [[nodiscard]] bool flush_after(const std::function<bool()>& flush);

private:
    // The callers that one flush serves, and its outcome once it has ended.
    struct round {
        bool ended = false;
        bool ok = false;
    };

    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;        // guarded by mutex_
    std::shared_ptr<round> next_; // guarded by mutex_: what the next flush serves
};

} // namespace publishing
