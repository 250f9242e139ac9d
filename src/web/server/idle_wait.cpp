#include "web/server/idle_wait.hpp"

#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace web::server {

asio::execution_context::id idle_waiter::id;

idle_waiter::idle_waiter(asio::execution_context& context)
    : service(context), context_(static_cast<asio::io_context&>(context)),
      events_(context_.get_executor())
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

bool idle_waiter::watch(idle_connection& c, int fd) noexcept
{
    if (shut_down_ || c.watched_) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return false;
    }
    c.watched_ = true;
    ++watched_count_;
    arm();
    return true;
}

void idle_waiter::unwatch(idle_connection& c, int fd) noexcept
{
    if (!c.watched_) {
        return;
    }
    c.watched_ = false;
    if (c.parked_) {
        unlink(c);
    }
    --watched_count_;
    if (!shut_down_) {
        // Taken out before the socket closes, so that no event can name a connection that is gone.
        epoll_event ev{};
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
    }
}

void idle_waiter::park(std::unique_ptr<idle_connection> owned, int fd, bool drained) noexcept
{
    idle_connection& c = *owned;
    if (shut_down_) {
        return; // the loop is ending: so does the connection
    }
    if (!drained || c.event_while_busy_) {
        // Bytes may be waiting that no later edge will announce: look before parking.
        c.event_while_busy_ = false;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // A request, the end of the stream or a failure: the connection reads on, from the
            // loop, once its caller has returned.
            asio::post(context_, [owned = std::move(owned)]() mutable {
                idle_connection* self = owned.get();
                self->resume(std::move(owned));
            });
            return;
        }
    }
    c.parked_ = true;
    c.prev_ = nullptr;
    c.next_ = parked_;
    if (parked_ != nullptr) {
        parked_->prev_ = &c;
    }
    parked_ = owned.release(); // the list owns it until on_events() or shutdown()
}

void idle_waiter::unlink(idle_connection& c) noexcept
{
    if (c.prev_ != nullptr) {
        c.prev_->next_ = c.next_;
    } else {
        parked_ = c.next_;
    }
    if (c.next_ != nullptr) {
        c.next_->prev_ = c.prev_;
    }
    c.prev_ = c.next_ = nullptr;
    c.parked_ = false;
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
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<idle_connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (c->parked_) {
                unlink(*c);
                c->resume(std::unique_ptr<idle_connection>(c));
            } else {
                c->event_while_busy_ = true;
            }
        }
        if (static_cast<std::size_t>(n) < events.size()) {
            break;
        }
    }
    if (watched_count_ > 0) {
        arm();
    }
}

void idle_waiter::shutdown()
{
    shut_down_ = true;
    // The loop is ending: parked connections are the waiter's to end.
    for (idle_connection* next = parked_; next != nullptr;) {
        std::unique_ptr<idle_connection> c(next);
        next = c->next_;
        unlink(*c);
        c->watched_ = false;
        --watched_count_;
    }
}

} // namespace web::server
