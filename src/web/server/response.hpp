#pragma once

#include "web/http/header_map.hpp"
#include "web/server/task.hpp"

#include <cstdint>
#include <string_view>

namespace web::server {

class exchange;

/// The reply being built by a handler. Header fields may change until the status goes out; the
/// status goes out with the first body bytes that do not fit the 2,048-byte reply buffer, with a
/// send_file, or when the handler returns. The framing follows the rules of the connection:
/// Content-Length for a small complete body, chunked coding (HTTP/1.1) or a closing connection
/// (HTTP/1.0) otherwise; no body for HEAD.
class response {
public:
    /// The reply of the exchange in flight.
    explicit response(exchange& ex) noexcept : exchange_(&ex) {}

    /// Header fields to send. Changes after the head was sent have no effect.
    [[nodiscard]] http::header_map& header() noexcept;

    /// Records the status of the reply; nothing is sent (see above for when it goes out). The
    /// first call wins: later calls, and calls once the head was sent, are ignored. Default 200.
    void set_status(int status) noexcept;

    /// Appends body bytes. Failures to send are remembered (failed()), never thrown.
    task<void> write(std::string_view bytes);

    /// Sends `length` bytes of the open file `fd` from `offset` as body bytes, without copying
    /// them through user space where the file is large. The caller keeps `fd` open until it
    /// returns. Stops early when the file ends or the client goes away.
    task<void> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    /// True once writing to the client has failed; further writes do nothing.
    [[nodiscard]] bool failed() const noexcept;

    /// True once the status and header fields have been sent.
    [[nodiscard]] bool head_sent() const noexcept;

    /// The status set so far (200 when none).
    [[nodiscard]] int status() const noexcept;

private:
    exchange* exchange_;
};

/// The plain-text error reply: drops Content-Length, sets "text/plain; charset=utf-8" and
/// "X-Content-Type-Options: nosniff", sends `status` and `message` followed by a line feed.
task<void> error_reply(response& res, int status, std::string_view message);

/// A redirect: Location `target` (non-ASCII bytes escaped); for GET and HEAD a Content-Type
/// "text/html; charset=utf-8"; for GET a short anchor body. Relative targets are made absolute
/// against the request path and cleaned, as clients expect.
task<void> redirect_reply(response& res, std::string_view method, std::string_view request_path,
                          std::string_view target, int status);

} // namespace web::server
