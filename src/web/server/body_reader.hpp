#pragma once

#include "web/http/chunked.hpp"
#include "web/http/request_head.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/task.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace web::server {

/// Reads the body of the request in flight, as its framing says.
class body_reader {
public:
    body_reader(connection_io& io, const http::request_head& head);

    /// Reads up to out.size() body bytes; 0 at the end of the body or when reading failed.
    task<std::size_t> read(std::span<char> out);

    /// Reads and drops up to `limit` bytes; returns how many were dropped.
    task<std::uint64_t> discard(std::uint64_t limit);

    /// True when the request declares a body (a Content-Length above 0, or chunked).
    [[nodiscard]] bool declared() const noexcept { return declared_; }

    [[nodiscard]] bool at_end() const noexcept { return at_end_; }

    /// True when reading stopped early: the client went away, or the chunked coding is broken.
    [[nodiscard]] bool failed() const noexcept { return failed_; }

    /// True while there is body left to read: not at its end, and reading has not failed.
    [[nodiscard]] bool open() const noexcept { return !at_end_ && !failed_; }

    /// Marks reading as failed: the client went away (as a write to it found).
    void fail() noexcept { failed_ = true; }

    /// True when discard(), the server's own reading, found the chunked coding broken (rather
    /// than a handler's read()).
    [[nodiscard]] bool malformed_while_discarding() const noexcept
    {
        return malformed_while_discarding_;
    }

    /// Bytes left by the declared Content-Length; nothing for a chunked body.
    [[nodiscard]] std::optional<std::uint64_t> remaining() const noexcept;

private:
    connection_io& io_;
    http::body_framing framing_;
    std::uint64_t remaining_ = 0;
    http::chunked_decoder chunked_;
    bool declared_ = false;
    bool at_end_ = false;
    bool failed_ = false;
    bool discarding_ = false;
    bool malformed_while_discarding_ = false;
};

} // namespace web::server
