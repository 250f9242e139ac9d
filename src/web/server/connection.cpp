#include "web/server/connection.hpp"

#include "web/http/reply_framing.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/exchange.hpp"
#include "web/server/idle_wait.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace web::server {

namespace {

// The dump of the failing task's stack after a handler failure is cut at this size.
constexpr std::size_t max_stack_dump = 65536;

// Bytes of an OPTIONS * body that the server reads before answering.
constexpr std::uint64_t options_body_limit = 4096;

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string stack_dump()
{
    std::array<void*, 64> frames{};
    const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string out;
    char** names = ::backtrace_symbols(frames.data(), n);
    for (int i = 0; i < n; ++i) {
        out.append(names != nullptr ? names[i] : "?").push_back('\n');
        if (out.size() >= max_stack_dump) {
            out.resize(max_stack_dump);
            break;
        }
    }
    std::free(names); // NOLINT: allocated by backtrace_symbols
    return out;
}

// A closing connection whose client may still be sending reads and drops what comes for at most
// this long, and this much, before it closes.
constexpr std::chrono::seconds linger_time{5};
constexpr std::uint64_t linger_bytes = std::uint64_t{64} << 20;

/// Closes a connection whose client may still be sending (a body left unread, bytes after a
/// refused head): the sending side is shut first, so that the reply is complete on the wire, then
/// what the client sends is read and dropped until it closes its side, for a bounded time and
/// size. Closing at once would meet unread bytes, and the kernel would answer them with a reset
/// that destroys the reply still in flight (RFC 9112 section 9.6).
task<void> linger(connection_io& io)
{
    using namespace asio::experimental::awaitable_operators;
    if (!co_await io.flush()) {
        co_return;
    }
    io.shutdown_send();
    io.consume(io.buffered().size());
    io.release_buffer_if_empty();
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(linger_time);
    std::uint64_t dropped = 0;
    std::array<char, 16384> sink; // NOLINT(cppcoreguidelines-pro-type-member-init): written first
    const int fd = io.socket().native_handle();
    while (dropped < linger_bytes) {
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            break; // the client has closed its side (or is gone): nothing more can come
        }
        if (errno == EINTR) {
            continue;
        }
        note_yield();
        const auto woken = co_await (io.socket().async_wait(stream_socket::wait_read, as_tuple) ||
                                     deadline.async_wait(as_tuple));
        if (woken.index() == 1) {
            break; // out of time
        }
    }
}

/// Writes one of the server's own replies and ends the connection. The rest of the refused
/// request may still be on its way, so the connection lingers.
task<void> refuse(connection_io& io, http::request_error error)
{
    const std::string reply = http::own_reply(error);
    asio::const_buffer b(reply.data(), reply.size());
    if (co_await io.write_all(std::span(&b, 1))) {
        co_await linger(io);
    }
}

enum class head_outcome { request, closed, refused };

/// Reads the next request head into `head`. After a POST, up to four CR or LF bytes ahead of the
/// request line are skipped (clients that add a line end after the body).
task<head_outcome> read_head(connection_io& io, http::request_head& head, bool after_post)
{
    bool skip_line_ends = after_post;
    std::size_t searched = 0;
    for (;;) {
        auto bytes = io.buffered();
        if (skip_line_ends && bytes.size() >= 4) {
            std::size_t n = 0;
            while (n < 4 && (bytes[n] == '\r' || bytes[n] == '\n')) {
                ++n;
            }
            io.consume(n);
            bytes = io.buffered();
            skip_line_ends = false;
        }
        if (!skip_line_ends && !bytes.empty()) {
            const auto result = http::parse_request_head(bytes, searched, head);
            if (result.status == http::parse_status::complete) {
                io.consume(result.consumed);
                co_return head_outcome::request;
            }
            if (result.status == http::parse_status::error) {
                co_await refuse(io, result.error);
                co_return head_outcome::refused;
            }
            searched = bytes.size();
            if (bytes.size() >= http::max_head_bytes) {
                co_await refuse(io, http::request_error::header_too_large);
                co_return head_outcome::refused;
            }
        }
        if (co_await io.fill(http::max_head_bytes) == 0) {
            co_return head_outcome::closed;
        }
    }
}

/// Runs the request dispatch: the server's own answers to "*" targets, the route table's
/// redirects, or the handler. Returns false when the handler failed: the reply is then not
/// finished.
task<bool> dispatch(const route_table& routes, exchange& ex)
{
    request req(ex);
    response res(ex);
    const auto decision = routes.router().route(req.head());
    switch (decision.what) {
    case http::route_decision::kind::options_star:
        res.header().set("Content-Length", "0");
        co_await ex.discard_body(options_body_limit);
        break;
    case http::route_decision::kind::bad_star:
        if (req.head().at_least_1_1()) {
            res.header().set("Connection", "close");
        }
        res.set_status(400);
        break;
    case http::route_decision::kind::not_found:
        co_await error_reply(res, 404, "404 page not found");
        break;
    case http::route_decision::kind::redirect:
        co_await redirect_reply(res, req.method(), req.path(), decision.location, 301);
        break;
    case http::route_decision::kind::handler: {
        std::string failure;
        try {
            co_await routes.at(decision.index)(res, req);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (!failure.empty()) {
            // The dump shows the stack of this task where the failure was caught, not where it
            // was thrown: the handler's frames are gone by now (a coroutine's frames are not on
            // the thread's stack anyway).
            log_error("http: panic serving " + req.remote_address() + ": " + failure + "\n" +
                      stack_dump());
            co_return false;
        }
        break;
    }
    }
    co_return true;
}

/// Serves one request whose head has been read. Returns true when the connection may carry the
/// next request.
task<bool> serve_request(connection_io& io, const route_table& routes,
                         const http::request_head& head)
{
    const auto expectation = http::read_expectation(head);
    exchange ex(io, head, expectation == http::expectation::send_continue);

    bool served = true;
    if (expectation == http::expectation::refused) {
        // No handler runs; the reply says the connection ends, and the framing ends it.
        ex.header().set("Connection", "close");
        ex.set_status(417);
    } else {
        served = co_await dispatch(routes, ex);
    }
    if (served) {
        co_await ex.finish();
    }
    // Without a finished reply the client gets no complete answer: this connection ends, the
    // others go on.
    ex.release_kept();
    const bool keep_open = served && !ex.close_after();
    if (!keep_open && !io.write_failed() &&
        (ex.refused_body() || !ex.body().at_end() || !io.buffered().empty())) {
        // Request bytes are still unread, and more may be coming.
        co_await linger(io);
    }
    co_return keep_open;
}

} // namespace

namespace {

/// A connection, from its accept to its close. Between requests it is parked with the loop's idle
/// waiter, which owns it then; while requests are in flight, and while a busy client's next
/// request is awaited, serve_active() owns it.
struct connection_state final : idle_connection {
    connection_state(stream_socket socket, const route_table& r, idle_waiter& w)
        : io(std::move(socket)), routes(r), waiter(w)
    {
    }

    ~connection_state() override { waiter.forget(*this); }

    connection_state(const connection_state&) = delete;
    connection_state& operator=(const connection_state&) = delete;

    void resume(std::unique_ptr<idle_connection> self) override;

    void quiet() noexcept override { io.cancel_wait(); }

    connection_io io;
    const route_table& routes;
    idle_waiter& waiter;
    bool after_post = false;
};

/// Serves the requests that have arrived; false when the connection ends.
task<bool> serve_arrived(connection_state& state)
{
    auto& io = state.io;
    do {
        // The head lives in this frame, which lives only while requests are in flight.
        http::request_head head;
        const auto outcome = co_await read_head(io, head, state.after_post);
        if (outcome != head_outcome::request) {
            co_return false;
        }
        state.after_post = head.method == "POST";
        if (!co_await serve_request(io, state.routes, head)) {
            co_return false;
        }
    } while (!io.buffered().empty());
    co_return true;
}

/// Serves the requests that have arrived (the socket has bytes, or has ended), then parks the
/// connection; or, when its client is busy, waits for and serves further requests until the
/// connection has been quiet for a while, then parks it.
///
/// A busy client's next request thus costs no new coroutine and no trip through the idle waiter:
/// the coroutine waits on the socket itself, holding no buffer. Should a readiness edge ever be
/// missed, the quiet wait is swept and the park looks at the socket: the request is served late,
/// never lost.
task<void> serve_active(std::unique_ptr<connection_state> state)
{
    auto& io = state->io;
    idle_waiter& waiter = state->waiter;
    const bool busy = state->busy();
    if (busy) {
        waiter.enter_hot(*state);
    }
    for (;;) {
        const bool open = co_await serve_arrived(*state);
        // Replies held back while further requests were buffered go out before the connection
        // closes or waits.
        if (!co_await io.flush() || !open) {
            co_return;
        }
        io.release_buffer_if_empty();
        if (!busy) {
            break; // a client seen once, or back after a pause: likely idle for a while now
        }
        if (io.empty_until_edge()) {
            idle_waiter::begin_wait(*state);
            note_yield();
            auto [ec] = co_await io.socket().async_wait(stream_socket::wait_read, as_tuple);
            idle_waiter::end_wait(*state);
            if (ec == asio::error::operation_aborted) {
                break; // quiet for a while
            }
        }
    }
    const int fd = io.socket().native_handle();
    waiter.park(std::move(state), fd);
}

void connection_state::resume(std::unique_ptr<idle_connection> self)
{
    std::unique_ptr<connection_state> state(static_cast<connection_state*>(self.release()));
    auto executor = state->io.socket().get_executor();
    asio::co_spawn(executor, serve_active(std::move(state)), asio::detached);
}

} // namespace

void serve_connection(stream_socket socket, const route_table& routes)
{
    auto& waiter = idle_waiter::of(socket.get_executor().context());
    const int fd = socket.native_handle();
    auto state = std::make_unique<connection_state>(std::move(socket), routes, waiter);
    waiter.park(std::move(state), fd, true);
}

} // namespace web::server
