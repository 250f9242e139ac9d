#pragma once

#include "web/http/header_map.hpp"
#include "web/http/reply_framing.hpp"
#include "web/http/request_head.hpp"
#include "web/server/body_reader.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/task.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace web::server {

/// Frames and sends the reply of the request in flight, as http::plan_reply() decides.
class reply_writer {
public:
    reply_writer(connection_io& io, const http::request_head& head, body_reader& body);

    http::header_map& header() noexcept { return header_; }

    void set_status(int status) noexcept;

    task<void> write(std::string_view bytes);

    task<void> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    /// Completes the reply once the handler has returned.
    task<void> finish();

    [[nodiscard]] int status() const noexcept { return status_ == 0 ? 200 : status_; }

    [[nodiscard]] bool head_sent() const noexcept { return head_sent_; }

    [[nodiscard]] bool failed() const noexcept { return io_.write_failed(); }

    /// True when the server's own 400 went out instead of the handler's reply: the request body
    /// turned out malformed before anything was answered.
    [[nodiscard]] bool refused_body() const noexcept { return head_sent_ && plan_.bad_request; }

    /// True when the connection must close after this reply (known once finish() returned).
    [[nodiscard]] bool close_after() const noexcept { return close_after_; }

private:
    /// Plans the reply, drains the request body when the plan says so, and formats the head
    /// into head_. The one place where the plan is made and applied.
    task<void> commit(bool handler_done);

    /// What is left of the request body; `drained` after a drain that stopped at its limit.
    [[nodiscard]] http::body_left body_left(bool drained) const noexcept;

    task<void> send(std::string_view body_bytes, bool more = false);

    connection_io& io_;
    const http::request_head& request_;
    body_reader& body_;
    http::header_map header_;
    int status_ = 0;
    bool head_sent_ = false;
    http::reply_plan plan_;
    std::uint64_t written_ = 0;
    bool cut_short_ = false; // a chunk could not be completed: the body ends early
    bool close_after_ = false;
    std::string head_;
    std::string pending_; // body bytes held back until the framing is decided
};

} // namespace web::server
