#pragma once

// Waiting for the next request on idle connections without a pending operation per connection
// and without a system call per wait.

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <cstddef>
#include <memory>

namespace web::server {

class idle_waiter;

/// A connection that can wait idle. Parked, it belongs to the waiter, which hands it back through
/// resume() once its socket has bytes (or has ended).
class idle_connection {
public:
    idle_connection() = default;
    idle_connection(const idle_connection&) = delete;
    idle_connection& operator=(const idle_connection&) = delete;
    virtual ~idle_connection() = default;

    /// Called by the waiter, on the connection's loop: the connection is no longer parked and owns
    /// itself again (`self`).
    virtual void resume(std::unique_ptr<idle_connection> self) = 0;

private:
    friend class idle_waiter;

    idle_connection* prev_ = nullptr; // the waiter's list of parked connections
    idle_connection* next_ = nullptr;
    bool watched_ = false;          // registered with the waiter
    bool parked_ = false;           // idle, owned by the waiter
    bool event_while_busy_ = false; // the socket signalled while the connection was not parked
};

/// One per event loop (an I/O context service): every connection's socket is registered once,
/// edge-triggered, with an event set of the waiter's own, which the loop watches as one
/// descriptor.
///
/// An edge announces bytes that arrived after the previous edge, so a connection may only be
/// parked when its socket is known to be empty since the last edge: otherwise bytes already there
/// would never be announced. park() holds that rule in one place: unless the caller's last read
/// came back short (the socket was drained) and no edge came since, it looks at the socket first,
/// and a socket with bytes (or at its end) is resumed at once instead of parked. Only the loop's
/// own thread uses the waiter.
class idle_waiter : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    /// Throws std::system_error when the event set cannot be made.
    explicit idle_waiter(asio::execution_context& context);
    ~idle_waiter() override;

    /// The waiter of `context`'s loop.
    static idle_waiter& of(asio::io_context& context);

    /// Registers the connection's socket once; false when that fails (out of memory or of the
    /// system's watch limit): the connection then cannot wait and must close.
    [[nodiscard]] bool watch(idle_connection& c, int fd) noexcept;

    /// Unregisters the socket; called before it closes.
    void unwatch(idle_connection& c, int fd) noexcept;

    /// Takes a watched connection until its socket has bytes or ends, then hands it back through
    /// resume(): later, or (posted to the loop) at once when the socket may hold unread bytes
    /// already. `drained`: the connection's last read from the socket came back short, so the
    /// socket was empty then.
    void park(std::unique_ptr<idle_connection> owned, int fd, bool drained) noexcept;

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
