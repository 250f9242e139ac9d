#pragma once

#include "web/http/router.hpp"
#include "web/server/request.hpp"
#include "web/server/response.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace web::server {

/// A route handler: takes the reply being built and the request, returns nothing.
using handler = std::function<task<void>(response&, request&)>;

/// The route table: patterns and their handlers, filled before serving and read-only after.
class route_table {
public:
    void add(std::string_view pattern, handler h);

    [[nodiscard]] const http::router& router() const noexcept { return router_; }

    [[nodiscard]] const handler& at(std::size_t index) const { return handlers_.at(index); }

private:
    http::router router_;
    std::vector<handler> handlers_;
};

/// An HTTP/1.x server: one listening socket, a coroutine per connection, the route table.
class http_server {
public:
    /// `port` 0 picks an ephemeral port (tests).
    http_server(const route_table& routes, std::uint16_t port);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    /// Opens the listening socket (dual-stack IPv6, IPv4 where IPv6 is missing).
    /// Throws std::system_error when the port cannot be opened.
    void listen();

    /// The port actually bound, once listening.
    [[nodiscard]] std::uint16_t port() const noexcept;

    /// Runs `threads` event loops, one per thread, each accepting from the listening socket and
    /// serving the connections it took, until accepting fails for good or stop() is called;
    /// returns the failure (empty after stop()).
    std::error_code run(unsigned threads);

    /// Stops run() from another thread (tests).
    void stop();

private:
    struct loop;
    struct impl;
    std::unique_ptr<impl> impl_;
};

/// Writes one line to the error log (standard error) with the local date and time in front.
void log_error(std::string_view line);

} // namespace web::server
