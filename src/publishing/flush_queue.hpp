#pragma once

// Group commit for the flushes of one directory: publications renamed into it at about the same
// time share one flush, as a database's transactions share a log write. A flush covers what was
// in the directory when it began, so a rename made while one runs waits for the next flush; that
// one starts as soon as the running one ends and covers every rename that waited meanwhile. A
// flush that fails fails every caller that waited on it; the next callers try again.
//
// Waiting holds few threads: the first caller of each flush runs it, on its own thread, and
// reports its outcome to the others, which return at once and are told later. So at most two
// callers' threads are held at any moment (one flushing, one waiting to flush next), and the
// others go on storing meanwhile: the more publications come together, the more each flush serves.

#include "web/server/task.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace publishing {

/// An outcome that one thread reports once and another waits for.
class pending_outcome {
public:
    /// Reports `ok`. Once only.
    void set(bool ok);

    /// The outcome, once reported. Blocking.
    [[nodiscard]] bool wait();

    /// The outcome, once reported, on the calling coroutine's own loop; no thread waits meanwhile.
    [[nodiscard]] web::server::task<bool> awaited();

private:
    std::mutex mutex_;
    std::condition_variable reported_;
    std::optional<bool> ok_;              // guarded by mutex_
    std::function<void(bool)> on_report_; // guarded by mutex_: the coroutine waiting, if any
};

/// The flushes of one directory, shared by the threads that wait on them.
class flush_queue {
public:
    using report = std::function<void(bool)>;

    /// Has `done` called with the outcome of a flush (`flush`, or another caller's) that begins
    /// after this call. The first caller of each flush waits for the running one to end, then runs
    /// it on this thread and reports to everyone it served before returning; the others return at
    /// once and `done` is called on the thread that runs their flush.
    void flush_after(const std::function<bool()>& flush, report done);

    /// The outcome of a flush that began after this call. Blocking.
    [[nodiscard]] bool flush_after(const std::function<bool()>& flush);

    /// Whether a caller already waits to run the next flush, so that a caller now returns at once.
    [[nodiscard]] bool next_has_runner();

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;                    // guarded by mutex_
    std::optional<std::vector<report>> next_; // guarded by mutex_: whom the next flush serves
};

} // namespace publishing
