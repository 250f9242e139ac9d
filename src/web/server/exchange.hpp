#pragma once

#include "web/http/header_map.hpp"
#include "web/http/reply_framing.hpp"
#include "web/http/request_head.hpp"
#include "web/server/body_reader.hpp"
#include "web/server/connection_io.hpp"
#include "web/server/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web::server {

/// One request on a connection and its reply, from the parsed head to the reply's last byte: the
/// head, what is left of the body, the reply being built, and what must live until the reply is
/// done. The handler sees it through `request` and `response`; the connection drives it. The
/// body and the reply meet only here: "100 Continue" goes out only while no reply has, and the
/// reply's framing decides whether the server drains the rest of the body first.
class exchange {
public:
    /// `head` stays the caller's and outlives the exchange. `expect_continue`: the client waits
    /// for "100 Continue" before it sends the body.
    exchange(connection_io& io, const http::request_head& head, bool expect_continue);

    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;
    ~exchange();

    /// The request's head.
    [[nodiscard]] const http::request_head& head() const noexcept { return request_head_; }

    /// The descriptor of the connection's socket (for the peer's address).
    [[nodiscard]] int socket() const noexcept;

    // The request body.

    /// Reads up to out.size() body bytes; 0 at the end of the body or when reading failed. The
    /// first read sends "100 Continue" when the client waits for it and no reply went out yet.
    task<std::size_t> read_body(std::span<char> out);

    /// Reads and drops up to `limit` body bytes; returns how many were dropped.
    task<std::uint64_t> discard_body(std::uint64_t limit);

    /// Where reading the body stands.
    [[nodiscard]] const body_reader& body() const noexcept { return body_; }

    // The reply.

    /// The reply's header fields; changes after the head went out have no effect.
    [[nodiscard]] http::header_map& header() noexcept { return header_; }

    /// Records the status; the first call before the head goes out wins.
    void set_status(int status) noexcept;

    /// Appends body bytes, held back until they outgrow the reply buffer.
    task<void> write(std::string_view bytes);

    /// Sends `length` bytes of `fd` from `offset` as body bytes.
    task<void> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    /// Completes the reply once the handler has returned.
    task<void> finish();

    /// The status recorded so far (200 when none).
    [[nodiscard]] int status() const noexcept { return status_ == 0 ? 200 : status_; }

    /// True once the reply's head has gone out (or is on its way with the first body bytes).
    [[nodiscard]] bool head_sent() const noexcept { return head_sent_; }

    /// True once writing to the client has failed.
    [[nodiscard]] bool write_failed() const noexcept { return io_.write_failed(); }

    /// True when the server's own 400 went out instead of the handler's reply: the request body
    /// turned out malformed before anything was answered.
    [[nodiscard]] bool refused_body() const noexcept { return head_sent_ && plan_.bad_request; }

    /// True when the connection must close after this reply (known once finish() returned).
    [[nodiscard]] bool close_after() const noexcept { return close_after_; }

    // What lives as long as the reply.

    /// Keeps `resource` alive until release_kept(): temporary files of a request hang here.
    void keep(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

    /// Releases what keep() took, once the reply has been sent in full (or has failed).
    void release_kept() noexcept { kept_.clear(); }

private:
    /// Sends the "100 Continue" that is owed; false (and the body failed) when that write failed.
    task<bool> send_continue();

    /// Plans the reply, drains the request body when the plan says so, and formats the head
    /// into reply_head_. The one place where the plan is made and applied.
    task<void> commit(bool handler_done);

    /// What is left of the request body; `drained` after a drain that stopped at its limit.
    [[nodiscard]] http::body_left body_left(bool drained) const noexcept;

    /// Sends reply_head_ (when not empty) followed by `body_bytes` in the planned framing.
    task<void> send(std::string_view body_bytes, bool more = false);

    /// Sends the body bytes held back while the framing was open.
    task<void> send_pending();

    connection_io& io_;
    const http::request_head& request_head_;
    body_reader body_;
    bool continue_owed_; // the client waits for "100 Continue", and no reply went out yet

    http::header_map header_;
    int status_ = 0;
    bool head_sent_ = false;
    http::reply_plan plan_;
    std::uint64_t written_ = 0;
    bool cut_short_ = false; // a chunk could not be completed: the body ends early
    bool close_after_ = false;
    std::string reply_head_;
    std::string pending_; // body bytes held back until the framing is decided

    std::vector<std::shared_ptr<void>> kept_;
};

} // namespace web::server
