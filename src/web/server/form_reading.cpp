#include "web/server/form_reading.hpp"

#include "web/form/media_type.hpp"
#include "web/server/pause.hpp"
#include "web/server/run_blocking.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace web::server {

namespace {

using form::form_error;

// The boundary of a multipart/form-data request, or "" when the request is not one.
std::string multipart_boundary(const request& req)
{
    form::media_type type = form::parse_media_type(req.headers().value("Content-Type"));
    if (type.type != "multipart/form-data") {
        return {};
    }
    return std::string(type.param("boundary"));
}

// How long a request whose spilled text values find no room in the memory pool waits before it
// tries again: the room comes from requests that finish.
constexpr auto memory_retry = std::chrono::milliseconds(10);

// Room in the parser's window below which its disk work is done before the next read.
constexpr std::size_t disk_batch = std::size_t{64} * 1024;

task<form_error> read_multipart_body(request& req, std::string_view boundary,
                                     form::multipart_limits limits, form::multipart_form& out)
{
    if (const http::request_head& head = req.head(); head.framing == http::body_framing::length) {
        limits.body_length = static_cast<std::int64_t>(
            std::min<std::uint64_t>(head.content_length, std::numeric_limits<std::int64_t>::max()));
    }
    auto parser = std::make_unique<form::multipart_parser>(boundary, std::move(limits));
    // The loop reads and parses; whatever touches the spill file runs on a blocking thread, so
    // that a slow disk holds up this request and not the loop. That disk work waits while the
    // window has room, so that a hop to a blocking thread takes a large piece of the body rather
    // than each read; it is bulk work, which yields to the loops. Reading stops at the closing
    // delimiter; an epilogue is left to the server to drain.
    auto disk_work = [&parser] { return parser->disk_work(); };
    while (!parser->done() && parser->error() == form_error::none) {
        std::span<char> room = parser->prepare();
        if (parser->needs_disk() && room.size() < disk_batch) {
            co_await run_blocking(disk_work, blocking_kind::bulk);
            continue;
        }
        std::size_t n = co_await req.read_body(room);
        if (n == 0) {
            if (parser->needs_disk()) {
                co_await run_blocking(disk_work, blocking_kind::bulk);
            }
            if (req.body_failed()) {
                parser->abort(form_error::body_read_failed);
            } else {
                parser->finish();
            }
            break;
        }
        parser->commit(n);
    }
    if (parser->error() == form_error::none && parser->spilled_value_bytes() > 0) {
        // Text values that went to the spill file come back for the handler, from the pool's
        // reserve: only requests that are complete, as this one is, hold it.
        while (!parser->reserve_for_values()) {
            co_await pause(memory_retry);
        }
        co_await run_blocking(disk_work);
    }
    if (form_error e = parser->error(); e != form_error::none) {
        if (parser->needs_disk()) {
            co_await run_blocking([&parser] { parser.reset(); }); // removes the spill file
        }
        co_return e;
    }
    out = parser->take_form();
    if (out.spill) {
        // Removing it at the end of the request waits on the disk too.
        req.keep_until_done(released_off_loop(out.spill));
    }
    co_return form_error::none;
}

// Reads a URL-encoded body of at most form::max_urlencoded_body bytes into `out`.
task<form_error> read_urlencoded_body(request& req, form::form_values& out)
{
    constexpr std::size_t limit = form::max_urlencoded_body;
    std::string body;
    const http::request_head& head = req.head();
    if (head.framing == http::body_framing::length) {
        body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(head.content_length, limit + 1)));
    }
    std::size_t chunk = std::size_t{64} * 1024;
    while (body.size() <= limit) {
        // One byte more than the limit tells an over-long body from one that fits exactly.
        std::size_t want = std::min(chunk, limit + 1 - body.size());
        std::size_t old = body.size();
        body.resize(old + want);
        std::size_t n = co_await req.read_body({body.data() + old, want});
        body.resize(old + n);
        if (n == 0) {
            if (req.body_failed()) {
                co_return form_error::body_read_failed;
            }
            break;
        }
    }
    if (body.size() > limit) {
        co_return form_error::body_too_large; // the rest stays unread
    }
    co_return form::parse_query(body, out);
}

} // namespace

const std::string* form_fields::value(std::string_view name) const
{
    for (const form::form_values* source : {&body, &query, &multipart.values}) {
        if (const std::string* v = form::first_value(*source, name)) {
            return v;
        }
    }
    return nullptr;
}

task<form_error> read_multipart_form(request& req, form::multipart_limits limits, form_fields& out)
{
    form_error query_error = form::parse_query(req.raw_query(), out.query);
    std::string boundary = multipart_boundary(req);
    if (boundary.empty()) {
        co_return form_error::not_multipart;
    }
    if (form_error e =
            co_await read_multipart_body(req, boundary, std::move(limits), out.multipart);
        e != form_error::none) {
        co_return e;
    }
    co_return query_error;
}

task<form_fields> read_form_fields(request& req, form::multipart_limits limits)
{
    form_fields out;
    const std::string& method = req.method();
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        std::string_view content_type = req.headers().value("Content-Type");
        if (content_type.empty()) {
            content_type = "application/octet-stream";
        }
        // A malformed parameter list does not hide the type here.
        if (form::parse_media_type(content_type).type == "application/x-www-form-urlencoded") {
            form::form_values body;
            form_error e = co_await read_urlencoded_body(req, body);
            if (e != form_error::body_too_large && e != form_error::body_read_failed) {
                out.body = std::move(body);
            }
        }
    }
    (void)form::parse_query(req.raw_query(), out.query);
    if (std::string boundary = multipart_boundary(req); !boundary.empty()) {
        form::multipart_form multipart;
        if (co_await read_multipart_body(req, boundary, std::move(limits), multipart) ==
            form_error::none) {
            out.multipart = std::move(multipart);
        }
    }
    co_return out;
}

} // namespace web::server
