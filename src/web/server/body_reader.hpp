#pragma once

#include "web/http/chunked.hpp"
#include "web/http/request_head.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace web::server {

class reply_writer;

/// Reads the body of the request in flight, as its framing says.
class body_reader {
public:
    body_reader(connection_io& io, const http::request_head& head, bool expect_continue);

    /// The reply whose head decides whether "100 Continue" still goes out.
    void attach(const reply_writer& reply) noexcept { reply_ = &reply; }

    /// Reads up to out.size() body bytes; 0 at the end of the body or when reading failed. The
    /// first read sends "100 Continue" when the client waits for it and no reply went out yet.
    task<std::size_t> read(std::span<char> out);

    /// Reads and drops up to `limit` bytes; returns how many were dropped.
    task<std::uint64_t> discard(std::uint64_t limit);

    /// True when the request declares a body (a Content-Length above 0, or chunked).
    [[nodiscard]] bool declared() const noexcept { return declared_; }

    [[nodiscard]] bool at_end() const noexcept { return at_end_; }

    /// True when reading stopped early: the client went away, or the chunked coding is broken.
    [[nodiscard]] bool failed() const noexcept { return failed_; }

    /// True when discard(), the server's own reading, found the chunked coding broken (rather
    /// than a handler's read()).
    [[nodiscard]] bool malformed_while_discarding() const noexcept
    {
        return malformed_while_discarding_;
    }

    /// Bytes left by the declared Content-Length; nothing for a chunked body.
    [[nodiscard]] std::optional<std::uint64_t> remaining() const noexcept;

    void keep(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

    void release_kept() noexcept { kept_.clear(); }

private:
    connection_io& io_;
    const reply_writer* reply_ = nullptr;
    http::body_framing framing_;
    std::uint64_t remaining_ = 0;
    http::chunked_decoder chunked_;
    bool declared_ = false;
    bool at_end_ = false;
    bool failed_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool discarding_ = false;
    bool malformed_while_discarding_ = false;
    std::vector<std::shared_ptr<void>> kept_;
};

} // namespace web::server
