#pragma once

// Waiting for the next request on idle connections without a pending operation per connection
// and without a system call per wait.

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <cstddef>

namespace web::server {

class idle_waiter;

/// A connection that can wait idle. The waiter calls wake() once the socket has bytes (or has
/// closed) while the connection is parked; from then on the connection owns itself again.
class idle_connection {
public:
    idle_connection() = default;
    idle_connection(const idle_connection&) = delete;
    idle_connection& operator=(const idle_connection&) = delete;

    /// Called by the waiter: the connection was parked and its socket is readable.
    virtual void wake() = 0;

protected:
    /// Deleting a parked connection is the waiter's job (at shutdown); the connection takes itself
    /// out of the waiter's set before its socket closes.
    virtual ~idle_connection() = default;

private:
    friend class idle_waiter;

    idle_connection* prev_ = nullptr; // the waiter's list of parked connections
    idle_connection* next_ = nullptr;
    bool watched_ = false;  // registered with the waiter
    bool parked_ = false;   // idle, owned by the waiter
    bool readable_ = false; // bytes arrived while it was not parked
};

/// One per event loop (an I/O context service): every connection's socket is registered once,
/// edge-triggered, with an event set of the waiter's own, which the loop watches as one
/// descriptor. An edge for a parked connection wakes it; an edge for a busy connection is
/// remembered, so that parking it looks at the socket first. Only the loop's own thread uses it.
class idle_waiter : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit idle_waiter(asio::execution_context& context);
    ~idle_waiter() override;

    /// The waiter of `context`'s loop.
    static idle_waiter& of(asio::io_context& context);

    /// Registers the connection's socket once; false when that fails (the connection then waits
    /// by other means).
    bool watch(idle_connection& c, int fd) noexcept;

    /// Unregisters the socket; called before it closes.
    void unwatch(idle_connection& c, int fd) noexcept;

    /// Parks a watched connection until its socket is readable; from then on the waiter owns it
    /// until it calls wake(). Returns false, and parks nothing, when bytes came in while the
    /// connection was busy and are still waiting (or the stream ended): the caller reads on.
    [[nodiscard]] bool park(idle_connection& c, int fd) noexcept;

private:
    void shutdown() override;
    void arm();
    void on_events();
    void unlink(idle_connection& c) noexcept;

    asio::io_context& context_;
    int epoll_fd_ = -1;
    asio::posix::basic_stream_descriptor<asio::io_context::executor_type> events_;
    std::size_t watched_count_ = 0;
    bool armed_ = false;
    bool shut_down_ = false;
    idle_connection* parked_ = nullptr;
};

} // namespace web::server
