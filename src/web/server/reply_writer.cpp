#include "web/server/exchange.hpp"

#include "web/http/http_date.hpp"
#include "web/server/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace web::server {

namespace {

// Body bytes that a reply holds back before it must choose between Content-Length and chunked
// coding: a reply whose whole body fits is sent with its exact length.
constexpr std::size_t reply_buffer_size = 2048;

// An unread request body is drained after the reply only when it is small; a larger one closes
// the connection instead of being read for nothing.
constexpr std::uint64_t max_drain = 256 * 1024;

// A file body this small goes out in the same write as the head.
constexpr std::uint64_t coalesce_limit = 64 * 1024;

// Buffered bytes when decoding a chunked body.
constexpr std::size_t chunked_buffer_limit = 64 * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view to_chars(std::uint64_t value, std::array<char, 24>& out, int base = 10)
{
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, base);
    (void)ec;
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// body_reader

body_reader::body_reader(connection_io& io, const http::request_head& head, bool expect_continue)
    : io_(io), framing_(head.framing), expect_continue_(expect_continue)
{
    switch (framing_) {
    case http::body_framing::none:
        at_end_ = true;
        break;
    case http::body_framing::length:
        remaining_ = head.content_length;
        declared_ = remaining_ > 0;
        at_end_ = remaining_ == 0;
        break;
    case http::body_framing::chunked:
        declared_ = true;
        break;
    }
}

std::optional<std::uint64_t> body_reader::remaining() const noexcept
{
    if (framing_ == http::body_framing::chunked) {
        return std::nullopt;
    }
    return remaining_;
}

task<std::size_t> body_reader::read(std::span<char> out)
{
    if (at_end_ || failed_ || out.empty()) {
        co_return 0;
    }
    if (expect_continue_ && !continue_sent_ && reply_ != nullptr && !reply_->head_sent()) {
        continue_sent_ = true;
        asio::const_buffer line(continue_line.data(), continue_line.size());
        if (!co_await io_.write_all(std::span(&line, 1))) {
            failed_ = true;
            co_return 0;
        }
    }
    if (framing_ == http::body_framing::length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
        const std::size_t n = co_await io_.read_into(out.first(want));
        if (n == 0) {
            failed_ = true; // the client went away before the declared end
            co_return 0;
        }
        remaining_ -= n;
        at_end_ = remaining_ == 0;
        co_return n;
    }
    for (;;) {
        const auto step = chunked_.next(io_.buffered(), out.size());
        switch (step.what) {
        case http::chunked_decoder::status::data: {
            const std::size_t n = step.data.size();
            std::memcpy(out.data(), step.data.data(), n);
            io_.consume(step.consumed);
            co_return n;
        }
        case http::chunked_decoder::status::done:
            io_.consume(step.consumed);
            at_end_ = true;
            co_return 0;
        case http::chunked_decoder::status::error:
            failed_ = true;
            co_return 0;
        case http::chunked_decoder::status::need_more:
            io_.consume(step.consumed);
            if (co_await io_.fill(chunked_buffer_limit) == 0) {
                failed_ = true;
                co_return 0;
            }
            break;
        }
    }
}

task<std::uint64_t> body_reader::discard(std::uint64_t limit)
{
    std::array<char, 16384> sink{};
    std::uint64_t dropped = 0;
    while (dropped < limit && !at_end_ && !failed_) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sink.size(), limit - dropped));
        const std::size_t n = co_await read(std::span(sink.data(), want));
        dropped += n;
    }
    co_return dropped;
}

// ---------------------------------------------------------------------------------------------
// reply_writer

reply_writer::reply_writer(connection_io& io, const http::request_head& head, body_reader& body)
    : io_(io), request_(head), body_(body), is_head_request_(head.method == "HEAD")
{
    if (head.conflicting_framing) {
        close_after_ = true;
    }
    const auto connection = head.headers.value("Connection");
    if (http::has_token(connection, "close")) {
        close_after_ = true;
    }
}

void reply_writer::write_header(int status) noexcept
{
    if (status_ == 0 && !head_sent_) {
        status_ = status;
    }
}

bool reply_writer::body_allowed() const noexcept
{
    const int code = status();
    return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

task<void> reply_writer::commit(bool handler_done)
{
    const int code = status();
    const bool at_least_1_1 = request_.at_least_1_1();

    // A client that asked for 100 Continue and whose body was not read to its end: the rest of
    // the body is not read, and the connection closes.
    if (body_.expects_continue() && !body_.at_end()) {
        close_after_ = true;
    }

    // Read what remains of a small unread body so that the connection can serve the next
    // request; a large one closes the connection instead.
    if (body_.declared() && !body_.at_end() && !close_after_) {
        bool discard = false;
        bool too_big = false;
        if (body_.expects_continue()) {
            discard = body_.continue_sent();
        } else if (body_.failed()) {
            close_after_ = true;
        } else if (auto left = body_.remaining(); left && *left >= max_drain) {
            too_big = true;
        } else {
            discard = true;
        }
        if (discard) {
            co_await body_.discard(max_drain + 1);
            if (body_.failed()) {
                close_after_ = true;
            } else if (!body_.at_end()) {
                too_big = true;
            }
        }
        if (too_big) {
            close_after_ = true;
            header_.erase("Connection");
            header_.set("Connection", "close");
        }
    }

    // Explicit Content-Length of the handler, or the exact size of a body complete in the buffer.
    declared_length_ = -1;
    if (auto cl = header_.get("Content-Length")) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
        if (ec == std::errc() && p == cl->data() + cl->size() && !cl->empty()) {
            declared_length_ = static_cast<std::int64_t>(v);
        } else {
            header_.erase("Content-Length");
        }
    }
    std::string auto_length;
    if (handler_done && declared_length_ < 0 && body_allowed() &&
        !(is_head_request_ && pending_.empty())) {
        declared_length_ = static_cast<std::int64_t>(pending_.size());
        auto_length = std::to_string(pending_.size());
    }
    const bool has_length = declared_length_ >= 0;

    const auto connection = request_.headers.value("Connection");
    const bool wants_10_keep_alive = !at_least_1_1 && http::has_token(connection, "keep-alive");
    const bool wants_close = http::has_token(connection, "close");
    std::string_view add_connection;
    if (wants_10_keep_alive && (is_head_request_ || has_length || !body_allowed())) {
        if (!header_.contains("Connection")) {
            add_connection = "keep-alive";
        }
    } else if (!at_least_1_1 || wants_close) {
        close_after_ = true;
    }
    if (header_.value("Connection") == "close") {
        close_after_ = true;
    }

    header_.erase("Transfer-Encoding");
    if (is_head_request_ || !body_allowed()) {
        framing_ = framing::none;
    } else if (has_length) {
        framing_ = framing::length;
    } else if (at_least_1_1) {
        framing_ = framing::chunked;
    } else {
        framing_ = framing::until_close;
        close_after_ = true;
    }
    if (close_after_ && !http::has_token(header_.value("Connection"), "close")) {
        header_.erase("Connection");
        add_connection = at_least_1_1 ? "close" : "";
    }

    head_.clear();
    head_.reserve(256);
    head_.append(at_least_1_1 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::array<char, 24> digits{};
    head_.append(to_chars(static_cast<std::uint64_t>(code), digits));
    head_.push_back(' ');
    const auto reason = reason_phrase(code);
    if (reason.empty()) {
        head_.append("status code ").append(to_chars(static_cast<std::uint64_t>(code), digits));
    } else {
        head_.append(reason);
    }
    head_.append("\r\n");
    for (const auto& f : header_.fields()) {
        head_.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (!header_.contains("Date")) {
        char date[29];
        http::format_http_date(std::time(nullptr), date);
        head_.append("Date: ").append(date, sizeof date).append("\r\n");
    }
    if (!auto_length.empty()) {
        head_.append("Content-Length: ").append(auto_length).append("\r\n");
    }
    if (!add_connection.empty()) {
        head_.append("Connection: ").append(add_connection).append("\r\n");
    }
    if (framing_ == framing::chunked) {
        head_.append("Transfer-Encoding: chunked\r\n");
    }
    head_.append("\r\n");
    head_sent_ = true;
}

task<void> reply_writer::send(std::string_view body_bytes, bool more)
{
    // Sends head_ (when not empty) followed by body_bytes in the chosen framing, in one write.
    std::array<char, 24> digits{};
    std::string chunk_head;
    std::array<asio::const_buffer, 4> buffers;
    std::size_t count = 0;
    if (!head_.empty()) {
        buffers[count++] = asio::const_buffer(head_.data(), head_.size());
    }
    const bool send_body = framing_ != framing::none && !body_bytes.empty();
    if (send_body) {
        std::size_t n = body_bytes.size();
        if (framing_ == framing::length) {
            const auto room = static_cast<std::uint64_t>(declared_length_) - written_;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        }
        if (framing_ == framing::chunked) {
            chunk_head.append(to_chars(n, digits, 16)).append("\r\n");
            buffers[count++] = asio::const_buffer(chunk_head.data(), chunk_head.size());
        }
        if (n > 0) {
            buffers[count++] = asio::const_buffer(body_bytes.data(), n);
        }
        if (framing_ == framing::chunked) {
            buffers[count++] = asio::const_buffer("\r\n", 2);
        }
        written_ += n;
    }
    if (count > 0) {
        co_await io_.write_all(std::span(buffers.data(), count), more);
    }
    head_.clear();
}

task<void> reply_writer::write(std::string_view bytes)
{
    if (io_.write_failed() || bytes.empty()) {
        co_return;
    }
    if (!head_sent_) {
        if (!body_allowed()) {
            co_return;
        }
        if (pending_.size() + bytes.size() <= reply_buffer_size) {
            pending_.append(bytes);
            co_return;
        }
        co_await commit(false);
        if (!pending_.empty()) {
            // Head and the held-back bytes go out together; the new bytes follow.
            std::string held = std::move(pending_);
            pending_.clear();
            co_await send(held);
        }
        co_await send(bytes);
        co_return;
    }
    co_await send(bytes);
}

task<void> reply_writer::send_file(int fd, std::uint64_t offset, std::uint64_t length)
{
    if (io_.write_failed()) {
        co_return;
    }
    if (!head_sent_) {
        co_await commit(false);
        if (framing_ == framing::none) {
            co_await send({});
            co_return;
        }
        if (!pending_.empty()) {
            std::string held = std::move(pending_);
            pending_.clear();
            co_await send(held);
        } else if (framing_ == framing::length && length <= coalesce_limit) {
            // A small file travels in the same write as the head.
            std::string data(static_cast<std::size_t>(length), '\0');
            std::size_t got = 0;
            while (got < data.size()) {
                const ssize_t n = ::pread(fd, data.data() + got, data.size() - got,
                                          static_cast<off_t>(offset + got));
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            data.resize(got);
            co_await send(data);
            co_return;
        } else {
            co_await send({}, length > 0); // the file follows in the same packets
        }
    }
    if (framing_ == framing::none || length == 0 || io_.write_failed()) {
        co_return;
    }
    if (framing_ == framing::length) {
        const auto room = static_cast<std::uint64_t>(declared_length_) - written_;
        length = std::min(length, room);
    }
    if (framing_ == framing::chunked) {
        std::array<char, 24> digits{};
        std::string chunk_head(to_chars(length, digits, 16));
        chunk_head.append("\r\n");
        asio::const_buffer b(chunk_head.data(), chunk_head.size());
        co_await io_.write_all(std::span(&b, 1), true);
    }
    const std::uint64_t sent = co_await io_.send_file(fd, offset, length);
    written_ += sent;
    if (framing_ == framing::chunked) {
        if (sent < length) {
            // The chunk cannot be completed: the connection must end here.
            close_after_ = true;
            co_return;
        }
        asio::const_buffer crlf("\r\n", 2);
        co_await io_.write_all(std::span(&crlf, 1));
    }
}

task<void> reply_writer::finish()
{
    if (!head_sent_) {
        co_await commit(true);
        std::string held = std::move(pending_);
        pending_.clear();
        co_await send(held);
    } else if (framing_ == framing::chunked && !io_.write_failed()) {
        asio::const_buffer last("0\r\n\r\n", 5);
        co_await io_.write_all(std::span(&last, 1));
    }
    if (framing_ == framing::length && declared_length_ >= 0 &&
        written_ != static_cast<std::uint64_t>(declared_length_)) {
        close_after_ = true; // the client would wait for bytes that never come
    }
    if (io_.write_failed()) {
        close_after_ = true;
    }
    // What remains of the body must not be read as the next request.
    if (!close_after_ && !body_.at_end()) {
        co_await body_.discard(max_drain + 1);
        if (!body_.at_end()) {
            close_after_ = true;
        }
    }
}

} // namespace web::server
