#include "web/server/connection.hpp"

#include "web/http/reply_framing.hpp"
#include "web/server/body_reader.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/idle_wait.hpp"
#include "web/server/reply_writer.hpp"

#include <array>
#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <string>

namespace web::server {

namespace {

// The dump of the failing task's stack after a handler failure is cut at this size.
constexpr std::size_t max_stack_dump = 65536;

// Bytes of an OPTIONS * body that the server reads before answering.
constexpr std::uint64_t options_body_limit = 4096;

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

/// Shuts the sending direction and lets the connection linger half a second before it closes:
/// the client reads the reply before the request bytes left unread make the close a reset.
task<void> linger(connection_io& io)
{
    io.shutdown_send();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

/// Writes one of the server's own replies and ends the connection; after a 431 it lingers.
task<void> refuse(connection_io& io, http::request_error error)
{
    const std::string reply = http::own_reply(error);
    asio::const_buffer b(reply.data(), reply.size());
    co_await io.write_all(std::span(&b, 1));
    if (error == http::request_error::header_too_large) {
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
task<bool> dispatch(const route_table& routes, request& req, response& res, body_reader& body)
{
    const auto decision = routes.router().route(req.head());
    switch (decision.what) {
    case http::route_decision::kind::options_star:
        res.header().set("Content-Length", "0");
        co_await body.discard(options_body_limit);
        break;
    case http::route_decision::kind::bad_star:
        if (req.head().at_least_1_1()) {
            res.header().set("Connection", "close");
        }
        res.write_header(400);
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
                         std::unique_ptr<http::request_head> received)
{
    const auto expectation = http::read_expectation(*received);
    body_reader body(io, *received, expectation == http::expectation::send_continue);
    // The request takes the head over; the reply reads it from there.
    request req(std::move(*received), io.socket().native_handle(), &body);
    reply_writer reply(io, req.head(), body);
    body.attach(reply);
    response res(reply);

    if (expectation == http::expectation::refused) {
        // No handler runs; the reply says the connection ends, and the framing ends it.
        res.header().set("Connection", "close");
        res.write_header(417);
    } else if (!co_await dispatch(routes, req, res, body)) {
        // The client gets no complete reply; this connection ends, the others go on.
        body.release_kept();
        co_return false;
    }
    co_await reply.finish();
    body.release_kept();
    if (reply.refused_body()) {
        // The rest of the malformed body is still unread, as with a 431.
        co_await linger(io);
    }
    co_return !reply.close_after();
}

} // namespace

namespace {

struct connection_state;
task<void> serve_active(std::unique_ptr<connection_state> state);

/// A connection between requests.
struct connection_state final : idle_connection {
    connection_state(stream_socket socket, const route_table& r) : io(std::move(socket)), routes(r)
    {
    }

    ~connection_state() override
    {
        if (waiter != nullptr) {
            waiter->unwatch(*this, io.socket().native_handle());
        }
    }

    connection_state(const connection_state&) = delete;
    connection_state& operator=(const connection_state&) = delete;

    void wake() override
    {
        auto executor = io.socket().get_executor();
        asio::co_spawn(executor, serve_active(std::unique_ptr<connection_state>(this)),
                       asio::detached);
    }

    connection_io io;
    const route_table& routes;
    idle_waiter* waiter = nullptr; // the loop's, when the socket is registered with it
    bool after_post = false;
};

void wait_for_request(std::unique_ptr<connection_state> state);

/// Serves requests while bytes keep coming, then goes back to waiting.
task<void> serve_active(std::unique_ptr<connection_state> state)
{
    auto& io = state->io;
    for (;;) {
        // The head lives only while a request is in flight.
        auto head = std::make_unique<http::request_head>();
        const auto outcome = co_await read_head(io, *head, state->after_post);
        if (outcome != head_outcome::request) {
            co_return;
        }
        state->after_post = head->method == "POST";
        if (!co_await serve_request(io, state->routes, std::move(head))) {
            co_return;
        }
        if (io.buffered().empty()) {
            io.release_buffer_if_empty();
            if (state->waiter == nullptr) {
                wait_for_request(std::move(state));
                co_return;
            }
            if (state->waiter->park(*state, io.socket().native_handle())) {
                (void)state.release(); // the waiter holds it until the next request comes
                co_return;
            }
            // The next request came in while this one was served: read it at once.
        }
    }
}

/// Allocates exactly what is asked. The I/O library otherwise recycles the last freed operation
/// block of the thread for a new operation, so that each idle connection's small wait could keep
/// a large block (the accept's) alive.
template <typename T>
struct exact_allocator {
    using value_type = T;

    exact_allocator() = default;

    template <typename U>
    exact_allocator(const exact_allocator<U>& /*other*/) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

    template <typename U>
    bool operator==(const exact_allocator<U>& /*other*/) const noexcept
    {
        return true;
    }
};

void wait_for_request(std::unique_ptr<connection_state> state)
{
    // A wait for readability, not a read: it needs no buffer while the connection idles, and the
    // request is then read whole into the connection's buffer.
    auto& socket = state->io.socket();
    socket.async_wait(
        stream_socket::wait_read,
        asio::bind_allocator(
            exact_allocator<void>(), [state = std::move(state)](const std::error_code& ec) mutable {
                if (ec) {
                    return; // the connection failed: it ends here
                }
                auto executor = state->io.socket().get_executor();
                asio::co_spawn(executor, serve_active(std::move(state)), asio::detached);
            }));
}

} // namespace

void serve_connection(stream_socket socket, const route_table& routes)
{
    auto state = std::make_unique<connection_state>(std::move(socket), routes);
    auto& waiter = idle_waiter::of(state->io.socket().get_executor().context());
    const int fd = state->io.socket().native_handle();
    if (waiter.watch(*state, fd)) {
        state->waiter = &waiter;
        if (waiter.park(*state, fd)) {
            (void)state.release();
            return;
        }
        auto executor = state->io.socket().get_executor();
        asio::co_spawn(executor, serve_active(std::move(state)), asio::detached);
        return;
    }
    wait_for_request(std::move(state));
}

} // namespace web::server
