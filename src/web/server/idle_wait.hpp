#pragma once

// Waiting for the next request on idle connections without a pending operation per connection
// and without a system call per wait.

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace web::server {

class idle_waiter;

/// A connection that waits between requests. Parked, it belongs to the waiter, which hands it
/// back through resume() once its socket has bytes (or has ended). A connection whose client
/// came back soon after it parked (busy()) waits for its next requests in its own coroutine
/// instead (a "hot" wait, one pending read wait on the socket); once a hot wait has been quiet for
/// a while, the waiter asks it to stop (quiet()) and the connection parks again.
class idle_connection {
public:
    idle_connection() = default;
    idle_connection(const idle_connection&) = delete;
    idle_connection& operator=(const idle_connection&) = delete;
    virtual ~idle_connection() = default;

    /// Called by the waiter, on the connection's loop: the connection is no longer parked and owns
    /// itself again (`self`); its socket has bytes or has ended.
    virtual void resume(std::unique_ptr<idle_connection> self) = 0;

    /// Called by the waiter, on the connection's loop, during a hot wait that has been quiet too
    /// long: the connection ends the wait (it completes as cancelled) and parks.
    virtual void quiet() noexcept = 0;

    /// True when the connection was resumed less than a sweep interval after it parked: its client
    /// is busy, and the connection should wait hot rather than park after its requests. False
    /// after the first park, which comes with the accept.
    [[nodiscard]] bool busy() const noexcept { return busy_; }

private:
    friend class idle_waiter;

    idle_connection* prev_ = nullptr; // the waiter's list of hot or of parked connections
    idle_connection* next_ = nullptr;
    std::uint32_t parked_at_ = 0; // milliseconds of the loop's clock, when parked
    // Bits: a parked connection costs a few hundred bytes, and each word counts.
    bool hot_ : 1 = false;        // in the list of hot connections
    bool parked_ : 1 = false;     // in the list of parked connections, owned by the waiter
    bool registered_ : 1 = false; // the socket is in the waiter's event set (armed when parked)
    bool waiting_ : 1 = false;    // in a hot wait
    bool seen_ : 1 = false;       // a sweep found the current hot wait already pending
    bool busy_ : 1 = false;
};

/// One per event loop (an I/O context service).
///
/// Hot waits are swept every `sweep_interval`: a wait that was already pending at the previous
/// sweep is told to end, so that a connection parks after between one and two intervals without
/// a request, and no timer is set per request.
///
/// Parked connections wait in an event set of the waiter's own, which the loop watches as one
/// descriptor. A socket enters the set when its connection parks for the first time and is
/// re-armed at each later park, one-shot: the set reports it once, then ignores it until the next
/// park, so that an active connection costs the set nothing. Arming looks at the socket as it is,
/// so bytes that arrived before the park are reported too. Only the loop's own thread uses the
/// waiter.
class idle_waiter : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    static constexpr std::chrono::milliseconds sweep_interval{100};

    /// Throws std::system_error when the event set cannot be made.
    explicit idle_waiter(asio::execution_context& context);
    ~idle_waiter() override;

    /// The waiter of `context`'s loop.
    static idle_waiter& of(asio::io_context& context);

    /// The connection has a coroutine again (accepted, or resumed): its hot waits are swept.
    void enter_hot(idle_connection& c);

    /// A hot wait begins or has ended.
    static void begin_wait(idle_connection& c) noexcept
    {
        c.waiting_ = true;
        c.seen_ = false;
    }

    static void end_wait(idle_connection& c) noexcept { c.waiting_ = false; }

    /// Takes a connection until its socket has bytes or ends, then hands it back through
    /// resume(); bytes already there count. `fresh`: the connection was just accepted (its first
    /// request does not make it busy). When the socket cannot be watched (out of memory or of the
    /// system's watch limit), the connection is dropped: it closes.
    void park(std::unique_ptr<idle_connection> owned, int fd, bool fresh = false) noexcept;

    /// Forgets the connection; called when it ends.
    void forget(idle_connection& c) noexcept;

private:
    void shutdown() override;
    void arm();
    void on_events();
    void schedule_sweep();
    void sweep();
    static void unlink(idle_connection*& head, idle_connection& c) noexcept;
    static void link(idle_connection*& head, idle_connection& c) noexcept;

    asio::io_context& context_;
    int epoll_fd_ = -1;
    asio::posix::basic_stream_descriptor<asio::io_context::executor_type> events_;
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>,
                               asio::io_context::executor_type>
        sweep_timer_;
    bool armed_ = false;
    bool sweeping_ = false;
    bool shut_down_ = false;
    idle_connection* hot_ = nullptr;
    idle_connection* parked_ = nullptr;
};

} // namespace web::server
