#include "web/server/idle_wait.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sys/epoll.h>
#include <system_error>
#include <unistd.h>

namespace web::server {

asio::execution_context::id idle_waiter::id;

idle_waiter::idle_waiter(asio::execution_context& context)
    : service(context), context_(static_cast<asio::io_context&>(context)),
      events_(context_.get_executor()), sweep_timer_(context_.get_executor())
{
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    std::error_code ec;
    events_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec, "event set");
    }
    epoll_fd_ = fd;
}

idle_waiter::~idle_waiter() = default;

idle_waiter& idle_waiter::of(asio::io_context& context)
{
    return asio::use_service<idle_waiter>(context);
}

void idle_waiter::link(idle_connection*& head, idle_connection& c) noexcept
{
    c.prev_ = nullptr;
    c.next_ = head;
    if (head != nullptr) {
        head->prev_ = &c;
    }
    head = &c;
}

void idle_waiter::unlink(idle_connection*& head, idle_connection& c) noexcept
{
    if (c.prev_ != nullptr) {
        c.prev_->next_ = c.next_;
    } else {
        head = c.next_;
    }
    if (c.next_ != nullptr) {
        c.next_->prev_ = c.prev_;
    }
    c.prev_ = c.next_ = nullptr;
}

void idle_waiter::enter_hot(idle_connection& c)
{
    if (shut_down_ || c.hot_) {
        return;
    }
    c.hot_ = true;
    c.waiting_ = false;
    link(hot_, c);
    if (!sweeping_) {
        schedule_sweep();
    }
}

void idle_waiter::schedule_sweep()
{
    sweeping_ = true;
    sweep_timer_.expires_after(sweep_interval);
    sweep_timer_.async_wait([this](const std::error_code& ec) {
        sweeping_ = false;
        if (!ec && !shut_down_) {
            sweep();
        }
    });
}

void idle_waiter::sweep()
{
    for (idle_connection* c = hot_; c != nullptr; c = c->next_) {
        if (!c->waiting_) {
            continue; // serving a request: requests have no time limit here
        }
        if (c->seen_) {
            // Quiet for a whole interval: the wait ends as cancelled, and the connection parks.
            c->waiting_ = false;
            c->quiet();
        } else {
            c->seen_ = true;
        }
    }
    if (hot_ != nullptr) {
        schedule_sweep();
    }
}

void idle_waiter::forget(idle_connection& c) noexcept
{
    if (c.hot_) {
        unlink(hot_, c);
        c.hot_ = false;
    }
    if (c.parked_) {
        unlink(parked_, c);
        c.parked_ = false;
    }
    // The socket stays in the event set, disarmed (it was reported before the connection was
    // handed back), until it closes: closing takes it out.
}

namespace {

std::uint32_t now_ms() noexcept
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

void idle_waiter::park(std::unique_ptr<idle_connection> owned, int fd, bool fresh) noexcept
{
    idle_connection& c = *owned;
    // A fresh connection's park counts as long ago.
    c.parked_at_ = now_ms() - (fresh ? 2 * static_cast<std::uint32_t>(sweep_interval.count()) : 0);
    forget(c);
    if (shut_down_) {
        return; // the loop is ending: so does the connection
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_fd_, c.registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        return; // cannot be watched: the connection closes
    }
    c.registered_ = true;
    c.parked_ = true;
    link(parked_, *owned.release()); // the list owns it until on_events() or shutdown()
    arm();
}

void idle_waiter::arm()
{
    if (armed_ || shut_down_) {
        return;
    }
    armed_ = true;
    events_.async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code& ec) {
        armed_ = false;
        if (!ec) {
            on_events();
        }
    });
}

void idle_waiter::on_events()
{
    std::array<epoll_event, 128> events;
    for (;;) {
        const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const std::uint32_t now = n > 0 ? now_ms() : 0;
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<idle_connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            // One report per park, and only a parked connection is armed; the check is cheap.
            if (c->parked_) {
                unlink(parked_, *c);
                c->parked_ = false;
                c->busy_ = now - c->parked_at_ < static_cast<std::uint32_t>(sweep_interval.count());
                c->resume(std::unique_ptr<idle_connection>(c));
            }
        }
        if (static_cast<std::size_t>(n) < events.size()) {
            break;
        }
    }
    if (parked_ != nullptr) {
        arm();
    }
}

void idle_waiter::shutdown()
{
    shut_down_ = true;
    // Hot connections end with their coroutines, when the loop drops them.
    for (idle_connection* c = hot_; c != nullptr;) {
        idle_connection* next = c->next_;
        c->prev_ = c->next_ = nullptr;
        c->hot_ = false;
        c = next;
    }
    hot_ = nullptr;
    // The loop is ending: parked connections are the waiter's to end.
    for (idle_connection* next = parked_; next != nullptr;) {
        std::unique_ptr<idle_connection> c(next);
        next = c->next_;
        c->prev_ = c->next_ = nullptr;
        c->parked_ = false;
    }
    parked_ = nullptr;
}

} // namespace web::server
