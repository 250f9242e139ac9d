#include "web/server/connection.hpp"

#include "web/server/exchange.hpp"
#include "web/server/idle_wait.hpp"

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
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::string out;
    char** names = ::backtrace_symbols(frames, n);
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

/// Writes one of the server's own replies and ends the connection. After a 431 the sending
/// direction is shut first and the connection lingers half a second, so that the client reads
/// the reply before it sees a reset.
task<void> refuse(connection_io& io, http::request_error error)
{
    const std::string reply = http::own_reply(error);
    asio::const_buffer b(reply.data(), reply.size());
    co_await io.write_all(std::span(&b, 1));
    if (error == http::request_error::header_too_large) {
        io.shutdown_send();
        asio::steady_timer linger(co_await asio::this_coro::executor);
        linger.expires_after(std::chrono::milliseconds(500));
        co_await linger.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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

/// Serves one request whose head has been read. Returns true when the connection may carry the
/// next request.
task<bool> serve_request(connection_io& io, const route_table& routes,
                         std::unique_ptr<http::request_head> received)
{
    const http::request_head& head = *received;
    // Expect: 100-continue is honoured for HTTP/1.1 requests that declare a body; any other
    // expectation is refused.
    const auto expect = head.headers.value("Expect");
    bool expect_continue = false;
    bool refuse_expectation = false;
    if (http::has_token(expect, "100-continue")) {
        expect_continue = head.at_least_1_1() && head.framing != http::body_framing::none &&
                          !(head.framing == http::body_framing::length && head.content_length == 0);
    } else if (!expect.empty()) {
        refuse_expectation = true;
    }

    body_reader body(io, head, expect_continue);
    // The request takes the head over; the reply reads it from there.
    request req(std::move(*received), io.socket().native_handle(), &body);
    reply_writer reply(io, req.head(), body);
    body.attach(reply);
    response res(reply);

    if (refuse_expectation) {
        reply.header().set("Connection", "close");
        reply.write_header(417);
        co_await reply.finish();
        co_return false;
    }

    const auto decision = routes.router().route(req.head());
    switch (decision.what) {
    case http::route_decision::kind::options_star:
        reply.header().set("Content-Length", "0");
        co_await body.discard(options_body_limit);
        break;
    case http::route_decision::kind::bad_star:
        if (req.head().at_least_1_1()) {
            reply.header().set("Connection", "close");
        }
        reply.write_header(400);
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
            // The client gets no complete reply; this connection ends, the others go on.
            log_error("http: panic serving " + req.remote_address() + ": " + failure + "\n" +
                      stack_dump());
            body.release_kept();
            co_return false;
        }
        break;
    }
    }

    co_await reply.finish();
    body.release_kept();
    co_return !reply.close_after() && !reply.failed();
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
