#pragma once

// In-process test server on an ephemeral loopback port, and a small blocking client that speaks
// raw bytes and reads replies back.

#include "web/server/server.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

/// Runs an http_server on 127.0.0.1:<ephemeral> in a background thread until destroyed.
class running_server {
public:
    explicit running_server(web::server::route_table routes, unsigned threads = 1);
    ~running_server();
    running_server(const running_server&) = delete;
    running_server& operator=(const running_server&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    web::server::route_table routes_;
    web::server::http_server server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

/// One parsed reply.
struct reply {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw; // every byte of the reply as received

    /// True when a header field of that name (any case) is present.
    [[nodiscard]] bool has(std::string_view name) const;
    /// The first value of a header field, or "" when absent.
    [[nodiscard]] std::string get(std::string_view name) const;
};

/// A blocking client on one loopback connection; every read gives up after a few seconds.
class client {
public:
    explicit client(std::uint16_t port);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void send(std::string_view bytes);
    void shutdown_send();

    /// Reads one reply: head, then a body framed by Content-Length, chunked coding or the end of
    /// the connection. `no_body` for replies to HEAD (and 1xx/204/304, detected by status).
    reply read_reply(bool no_body = false);

    /// Reads until the server closes the connection (or the timeout).
    std::string read_all();

    /// True when the server closes the connection within `ms` milliseconds without sending more.
    bool closed_within(int ms);

    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    bool fill();

    int fd_ = -1;
    std::string buffer_;
};

/// Sends `request` on a new connection and returns the first reply.
reply exchange(std::uint16_t port, std::string_view request, bool no_body = false);

/// Parses one reply from the start of `bytes`; returns bytes consumed (0 when incomplete).
std::size_t parse_reply(std::string_view bytes, bool no_body, bool at_eof, reply& out);

} // namespace test_support
