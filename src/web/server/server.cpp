#include "web/server/server.hpp"

#include "web/server/connection.hpp"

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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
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
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp, n);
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

// Accept failures that pass: the process is short of descriptors or memory for a moment, or a
// client gave up before its connection was taken.
bool temporary(const std::error_code& ec)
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

void tune(tcp::socket& s)
{
    const int fd = s.native_handle();
    const int one = 1;
    const int probe_seconds = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe_seconds, sizeof probe_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe_seconds, sizeof probe_seconds);
}

} // namespace

struct http_server::impl {
    impl(const route_table& r, std::uint16_t p) : routes(r), port(p) {}

    task<void> accept_loop();

    const route_table& routes;
    std::uint16_t port;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::error_code failure;
    bool stopping = false;
};

task<void> http_server::impl::accept_loop()
{
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(context);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
        if (!ec) {
            delay = std::chrono::milliseconds{0};
            tune(socket);
            const int family = acceptor.local_endpoint().protocol().family();
            stream_socket stream(context.get_executor(),
                                 asio::generic::stream_protocol(family, IPPROTO_TCP),
                                 socket.release());
            serve_connection(std::move(stream), routes);
            continue;
        }
        if (stopping || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (temporary(ec)) {
            delay = delay.count() == 0 ? std::chrono::milliseconds{5}
                                       : std::min(delay * 2, std::chrono::milliseconds{1000});
            log_error("http: Accept error: " + ec.message() + "; retrying in " +
                      format_delay(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(as_tuple);
            continue;
        }
        failure = ec;
        context.stop();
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
    auto& acceptor = impl_->acceptor;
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
    // Lets a restarted server bind while old connections linger in TIME_WAIT; a second running
    // copy is still refused.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint, ec);
    if (ec) {
        throw std::system_error(ec, "bind");
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::system_error(ec, "listen");
    }
}

std::uint16_t http_server::port() const noexcept
{
    std::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::error_code http_server::run(unsigned threads)
{
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        pool.emplace_back([this] { impl_->context.run(); });
    }
    impl_->context.run();
    for (auto& t : pool) {
        t.join();
    }
    return impl_->failure;
}

void http_server::stop()
{
    asio::post(impl_->context, [this] {
        impl_->stopping = true;
        std::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->context.stop();
    });
}

} // namespace web::server
