#include "web/server/server.hpp"

#include "web/server/connection.hpp"
#include "web/server/idle_wait.hpp"
#include "web/server/run_blocking.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web::server {

using asio::ip::tcp;

void route_table::add(std::string_view pattern, handler h)
{
    router_.add(pattern);
    handlers_.push_back(std::move(h));
}

void log_error(std::string_view line)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp.data(), n);
    out.append(line);
    if (out.back() != '\n') {
        out.push_back('\n');
    }
    // One write per line, so that lines of different connections do not mix.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(w);
    }
}

namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Threads for blocking work (a publication's flushes and renames): enough for several writers
// to wait on the disk at once, so that their flushes are committed together, but few enough
// that they do not spin against each other on the directories' locks in the kernel. Measured
// with 4 KiB publications from 32 clients: 8 threads publish a third faster than 32, at three
// quarters of the processor time each.
constexpr std::size_t blocking_threads = 8;

// Accept failures that pass: the process is short of descriptors or memory for a moment, or a
// client gave up before its connection was taken.
bool is_temporary(const std::error_code& ec)
{
    if (ec.category() != asio::error::get_system_category()) {
        return false;
    }
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
        return true;
    default:
        return false;
    }
}

std::string format_delay(std::chrono::milliseconds d)
{
    if (d.count() >= 1000 && d.count() % 1000 == 0) {
        return std::to_string(d.count() / 1000) + "s";
    }
    return std::to_string(d.count()) + "ms";
}

// Options that every accepted connection inherits from the listening socket, so that accepting
// costs no further system calls: no delay for small replies, and keep-alive probes that find
// peers gone without a word.
void set_inherited_options(int fd)
{
    const int one = 1;
    const int probe_seconds = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe_seconds, sizeof probe_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe_seconds, sizeof probe_seconds);
}

} // namespace

/// One event loop, run by one thread: its own I/O context and its own handle on the listening
/// socket. The loops share nothing else; a connection stays on the loop that accepted it.
struct http_server::loop {
    loop() : context(ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}

    // Only this loop's thread touches its sockets and timers, so their operations need no locks;
    // the scheduler keeps its lock for posts from other threads (stop()).
    asio::io_context context;
    tcp::acceptor acceptor{context};
    bool stopping = false;
};

struct http_server::impl {
    impl(const route_table& r, std::uint16_t p) : routes(r), port(p)
    {
        loops.push_back(std::make_unique<loop>());
    }

    task<void> accept_loop(loop& l);

    /// Ends every loop with `ec` as the failure (the first one wins).
    void fail(const std::error_code& ec);

    const route_table& routes;
    std::uint16_t port;
    int family = AF_INET6;
    std::vector<std::unique_ptr<loop>> loops; // loops[0] holds the listening socket itself
    // While run() runs. Declared after the loops, so that it is gone (its work done) before them.
    std::unique_ptr<blocking_pool> blocking;
    std::mutex failure_mutex;
    std::error_code failure;
};

void http_server::impl::fail(const std::error_code& ec)
{
    {
        const std::lock_guard lock(failure_mutex);
        if (!failure) {
            failure = ec;
        }
    }
    for (auto& l : loops) {
        l->context.stop();
    }
}

task<void> http_server::impl::accept_loop(loop& l)
{
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(l.context);
    const int listener = l.acceptor.native_handle();
    const asio::generic::stream_protocol protocol(family, IPPROTO_TCP);
    for (;;) {
        std::error_code ec;
        // Try first, wait for readiness only when nothing is pending. The peer's address is not
        // asked for here: the connection looks it up only when it needs it.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            stream_socket stream(l.context.get_executor());
            stream.assign(protocol, fd, ec);
            if (!ec) {
                delay = std::chrono::milliseconds{0};
                serve_connection(std::move(stream), routes);
                continue;
            }
            ::close(fd);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto [wait_ec] = co_await l.acceptor.async_wait(tcp::acceptor::wait_read, as_tuple);
            if (!wait_ec) {
                continue;
            }
            ec = wait_ec;
        } else if (errno == EINTR) {
            continue;
        } else {
            ec = std::error_code(errno, asio::error::get_system_category());
        }
        if (l.stopping || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (is_temporary(ec)) {
            delay = delay.count() == 0 ? std::chrono::milliseconds{5}
                                       : std::min(delay * 2, std::chrono::milliseconds{1000});
            log_error("http: Accept error: " + ec.message() + "; retrying in " +
                      format_delay(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(as_tuple);
            continue;
        }
        fail(ec);
        co_return;
    }
}

http_server::http_server(const route_table& routes, std::uint16_t port)
    : impl_(std::make_unique<impl>(routes, port))
{
    // A peer that goes away while a reply is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

http_server::~http_server() = default;

void http_server::listen()
{
    auto& acceptor = impl_->loops.front()->acceptor;
    std::error_code ec;
    acceptor.open(tcp::v6(), ec);
    tcp::endpoint endpoint(tcp::v6(), impl_->port);
    if (ec == asio::error::address_family_not_supported) {
        acceptor.open(tcp::v4(), ec);
        endpoint = tcp::endpoint(tcp::v4(), impl_->port);
    } else if (!ec) {
        // One socket for IPv6 and IPv4-mapped clients.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        throw std::system_error(ec, "open");
    }
    impl_->family = endpoint.protocol().family();
    // Lets a restarted server bind while old connections linger in TIME_WAIT; a second running
    // copy is still refused.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    set_inherited_options(acceptor.native_handle());
    acceptor.bind(endpoint, ec);
    if (ec) {
        throw std::system_error(ec, "bind");
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::system_error(ec, "listen");
    }
    acceptor.non_blocking(true, ec);
    if (ec) {
        throw std::system_error(ec, "listen");
    }
}

std::uint16_t http_server::port() const noexcept
{
    std::error_code ec;
    return impl_->loops.front()->acceptor.local_endpoint(ec).port();
}

std::error_code http_server::run(unsigned threads)
{
    auto& loops = impl_->loops;
    auto& first = loops.front()->acceptor;
    const auto protocol = first.local_endpoint().protocol();
    // Every further loop waits on its own duplicate of the listening socket; whichever is free
    // takes the next connection.
    for (unsigned i = 1; i < threads; ++i) {
        const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            break; // fewer loops, not none
        }
        auto l = std::make_unique<loop>();
        std::error_code ec;
        l->acceptor.assign(protocol, copy, ec);
        if (ec) {
            ::close(copy);
            break;
        }
        loops.push_back(std::move(l));
    }
    for (auto& l : loops) {
        // Each loop's set of idle connections is made now, so that a failure shows at start
        // rather than as connections closed unanswered.
        try {
            (void)idle_waiter::of(l->context);
        } catch (const std::system_error& e) {
            return e.code();
        }
        asio::co_spawn(l->context, impl_->accept_loop(*l), asio::detached);
    }
    impl_->blocking = std::make_unique<blocking_pool>(blocking_threads);
    auto& blocking = *impl_->blocking;
    std::vector<std::thread> loop_threads;
    for (std::size_t i = 1; i < loops.size(); ++i) {
        loop_threads.emplace_back(
            [&blocking, l = loops[i].get()] { blocking.serve([l] { l->context.run(); }); });
    }
    blocking.serve([&] { loops.front()->context.run(); });
    for (auto& t : loop_threads) {
        t.join();
    }
    // Waits for work still on the pool; what it answers waits in the stopped loops, which drop
    // it with their connections.
    impl_->blocking.reset();
    const std::lock_guard lock(impl_->failure_mutex);
    return impl_->failure;
}

void http_server::stop()
{
    // The first loop stops the others: run() may still be making them when this is called.
    auto* first = impl_->loops.front().get();
    asio::post(first->context, [this] {
        for (auto& l : impl_->loops) {
            asio::post(l->context, [l = l.get()] {
                l->stopping = true;
                std::error_code ignored;
                l->acceptor.close(ignored);
                l->context.stop();
            });
        }
    });
}

} // namespace web::server
