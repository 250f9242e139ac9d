#pragma once

// The framing of a reply (RFC 9112 sections 6 and 9): how its body is delimited, whether the
// connection carries another request after it, and the head that says so.
//
//   status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF
//   *( field-line CRLF )
//   CRLF
//
// The decision is a pure function of what is known when the head is about to go out; the
// connection applies it.

#include "web/http/header_map.hpp"
#include "web/http/request_head.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web::http {

/// Body bytes that a reply holds back before it must choose between Content-Length and chunked
/// coding: a reply whose whole body fits is sent with its exact length.
inline constexpr std::size_t reply_buffer_size = 2048;

/// An unread request body of this many bytes or more is not drained: the connection closes
/// instead of reading it for nothing. A drain reads at most one byte more than this.
inline constexpr std::uint64_t max_drain = std::uint64_t{256} * 1024;

/// False for the statuses whose replies never carry a body: 1xx, 204, 304 (RFC 9112 section 6.3).
[[nodiscard]] bool status_has_body(int status) noexcept;

/// What the request's "Expect" field asks of the server (RFC 9110 section 10.1.1).
enum class expectation {
    none,          // no Expect field, or 100-continue where it does not apply
    send_continue, // "100 Continue" goes out when the body is first read
    refused,       // an expectation the server does not meet: 417, and the connection closes
};

/// 100-continue is honoured for HTTP/1.1 requests that declare a body that is not empty; any
/// other non-empty expectation is refused.
[[nodiscard]] expectation read_expectation(const request_head& request) noexcept;

/// What is left of the request body when the reply head is about to go out.
struct body_left {
    enum class state {
        none,            // no body, or read to its end
        unread,          // not read to its end; nothing is known against draining it
        failed,          // reading stopped: the client went away, or the coding is broken
        drain_limit,     // a drain read `max_drain` + 1 bytes and found more
        drain_malformed, // the server's own reading (a drain) found the chunked coding broken
    };

    state what = state::none;
    std::optional<std::uint64_t> remaining; // by Content-Length; nothing for a chunked body
};

/// The handler's body as far as it is known when the head goes out.
struct body_written {
    bool complete = false;  // the handler has returned: `size` is the whole body
    std::uint64_t size = 0; // bytes written so far
};

/// How the reply's body is delimited.
enum class reply_framing {
    none,        // no body: HEAD, 1xx, 204, 304
    length,      // Content-Length
    chunked,     // chunked transfer coding (HTTP/1.1)
    until_close, // the end of the connection (HTTP/1.0)
};

/// The "Connection" field that the server adds to the head.
enum class connection_field { none, close, keep_alive };

/// What to do with the reply.
struct reply_plan {
    /// Read and drop up to `max_drain` + 1 bytes of the request body, then plan again with what
    /// is left. Nothing else in the plan holds when this is set.
    bool drain = false;
    /// The request cannot be read after all: its body is malformed and nothing was answered
    /// yet. The server's own 400 reply goes out instead of the handler's (framing none), and
    /// the connection closes.
    bool bad_request = false;

    reply_framing framing = reply_framing::none;
    std::optional<std::uint64_t> content_length; // the length the head announces, if any
    bool add_content_length = false;  // the server writes the counted Content-Length field
    bool drop_content_length = false; // the handler's Content-Length is not a number
    bool drop_connection = false;     // the handler's Connection fields are replaced
    connection_field connection = connection_field::none;
    bool close = false; // the connection ends after this reply
};

/// Plans the reply to `request` with `status` and the handler's header `fields`. A
/// Content-Length field of the handler is the declared length; without one, a complete body
/// (at most `reply_buffer_size` bytes by then) gets its exact length.
[[nodiscard]] reply_plan plan_reply(const request_head& request, int status,
                                    const header_map& fields, body_written written, body_left left);

/// Appends the status line and header fields of a reply planned by plan_reply() to `out`,
/// blank line included: the handler's fields as the plan leaves them, then "Date" (the time
/// `now`) unless the handler set one, Content-Length, Connection and Transfer-Encoding as
/// planned.
void write_reply_head(std::string& out, bool at_least_1_1, int status, const header_map& fields,
                      const reply_plan& plan, std::time_t now);

/// The reason phrase of a status code ("OK", "Moved Permanently", ...); "" when unknown.
[[nodiscard]] std::string_view reason_phrase(int status) noexcept;

} // namespace web::http
