#include "web/server/exchange.hpp"

#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <charconv>
#include <ctime>
#include <memory>
#include <span>

namespace web::server {

namespace {

// A file body this small goes out in the same write as the head.
constexpr std::uint64_t coalesce_limit = std::uint64_t{64} * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The room of the reply head of the exchange that ended last on this thread, for the next reply
// head: each loop runs on a thread of its own, so a loop keeps one. A room grown past this size
// (a handler's long fields) is freed instead.
constexpr std::size_t spare_head_limit = 4096;
thread_local std::string spare_head;

std::string_view to_hex(std::uint64_t value, std::array<char, 24>& out)
{
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, 16);
    (void)ec;
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

} // namespace

exchange::exchange(connection_io& io, const http::request_head& head, bool expect_continue)
    : io_(io), request_head_(head), body_(io, request_head_), continue_owed_(expect_continue)
{
}

exchange::~exchange()
{
    if (reply_head_.capacity() > spare_head.capacity() &&
        reply_head_.capacity() <= spare_head_limit) {
        spare_head.swap(reply_head_);
    }
}

int exchange::socket() const noexcept
{
    return io_.socket().native_handle();
}

task<std::size_t> exchange::read_body(std::span<char> out)
{
    if (continue_owed_ && !out.empty() && body_.open()) {
        if (!co_await send_continue()) {
            co_return 0;
        }
    }
    const std::size_t n = co_await body_.read(out);
    co_return n;
}

task<std::uint64_t> exchange::discard_body(std::uint64_t limit)
{
    if (continue_owed_ && limit > 0 && body_.open()) {
        if (!co_await send_continue()) {
            co_return 0;
        }
    }
    const std::uint64_t dropped = co_await body_.discard(limit);
    co_return dropped;
}

task<bool> exchange::send_continue()
{
    continue_owed_ = false;
    asio::const_buffer line(continue_line.data(), continue_line.size());
    if (co_await io_.write_all(std::span(&line, 1))) {
        co_return true;
    }
    body_.fail();
    co_return false;
}

void exchange::set_status(int status) noexcept
{
    if (status_ == 0 && !head_sent_) {
        status_ = status;
    }
}

http::body_left exchange::body_left(bool drained) const noexcept
{
    using state = http::body_left::state;
    http::body_left left;
    left.remaining = body_.remaining();
    if (body_.at_end()) {
        left.what = state::none;
    } else if (body_.failed()) {
        left.what = body_.malformed_while_discarding() ? state::drain_malformed : state::failed;
    } else {
        left.what = drained ? state::drain_limit : state::unread;
    }
    return left;
}

task<void> exchange::commit(bool handler_done)
{
    const http::body_written written{handler_done, pending_.size()};
    plan_ = http::plan_reply(request_head_, status(), header_, written, body_left(false));
    if (plan_.drain) {
        co_await discard_body(http::max_drain + 1);
        plan_ = http::plan_reply(request_head_, status(), header_, written, body_left(true));
    }
    if (reply_head_.capacity() < spare_head.capacity()) {
        reply_head_.swap(spare_head);
    }
    reply_head_.clear();
    if (plan_.bad_request) {
        reply_head_ = http::own_reply(http::request_error::bad_request);
    } else {
        http::write_reply_head(reply_head_, request_head_.at_least_1_1(), status(), header_, plan_,
                               std::time(nullptr));
    }
    head_sent_ = true;
    continue_owed_ = false; // the client has its answer
}

task<void> exchange::send(std::string_view body_bytes, bool more)
{
    // Head, chunk line, bytes and chunk end leave in one write.
    std::array<char, 24> digits{};
    std::string chunk_head;
    std::array<asio::const_buffer, 4> buffers;
    std::size_t count = 0;
    if (!reply_head_.empty()) {
        buffers[count++] = asio::const_buffer(reply_head_.data(), reply_head_.size());
    }
    const auto framing = plan_.framing;
    if (framing != http::reply_framing::none && !body_bytes.empty()) {
        std::size_t n = body_bytes.size();
        if (framing == http::reply_framing::length) {
            const auto room = *plan_.content_length - written_;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        }
        if (framing == http::reply_framing::chunked) {
            chunk_head.append(to_hex(n, digits)).append("\r\n");
            buffers[count++] = asio::const_buffer(chunk_head.data(), chunk_head.size());
        }
        if (n > 0) {
            buffers[count++] = asio::const_buffer(body_bytes.data(), n);
        }
        if (framing == http::reply_framing::chunked) {
            buffers[count++] = asio::const_buffer("\r\n", 2);
        }
        written_ += n;
    }
    if (count > 0) {
        co_await io_.write_all(std::span(buffers.data(), count), more);
    }
    reply_head_.clear();
}

task<void> exchange::send_pending()
{
    const std::string held = std::move(pending_);
    pending_.clear();
    co_await send(held);
}

task<void> exchange::write(std::string_view bytes)
{
    if (io_.write_failed() || bytes.empty()) {
        co_return;
    }
    if (!head_sent_) {
        if (!http::status_has_body(status())) {
            co_return;
        }
        if (pending_.size() + bytes.size() <= http::reply_buffer_size) {
            pending_.append(bytes);
            co_return;
        }
        co_await commit(false);
        if (!pending_.empty()) {
            // Head and the held-back bytes go out together; the new bytes follow.
            co_await send_pending();
        }
        co_await send(bytes);
        co_return;
    }
    co_await send(bytes);
}

task<void> exchange::send_file(int fd, std::uint64_t offset, std::uint64_t length)
{
    if (io_.write_failed()) {
        co_return;
    }
    const auto& framing = plan_.framing;
    if (!head_sent_) {
        co_await commit(false);
        if (framing == http::reply_framing::none) {
            co_await send({});
            co_return;
        }
        if (!pending_.empty()) {
            co_await send_pending();
        } else if (framing == http::reply_framing::length && length <= coalesce_limit) {
            // A small file travels in the same write as the head. Its bytes are read into
            // storage that is not zeroed first; a file that ends early sends what it has.
            const auto size = static_cast<std::size_t>(length);
            // NOLINTNEXTLINE(modernize-avoid-c-arrays): left uninitialised; read over at once
            const auto data = std::make_unique_for_overwrite<char[]>(size);
            const std::size_t got = os::read_at(fd, offset, std::span(data.get(), size));
            co_await send(std::string_view(data.get(), got));
            co_return;
        } else {
            co_await send({}, length > 0); // the file follows in the same packets
        }
    }
    if (framing == http::reply_framing::none || length == 0 || io_.write_failed()) {
        co_return;
    }
    if (framing == http::reply_framing::length) {
        length = std::min(length, *plan_.content_length - written_);
    }
    if (framing == http::reply_framing::chunked) {
        std::array<char, 24> digits{};
        std::string chunk_head(to_hex(length, digits));
        chunk_head.append("\r\n");
        asio::const_buffer b(chunk_head.data(), chunk_head.size());
        co_await io_.write_all(std::span(&b, 1), true);
    }
    const std::uint64_t sent = co_await io_.send_file(fd, offset, length);
    written_ += sent;
    if (framing == http::reply_framing::chunked) {
        if (sent < length) {
            cut_short_ = true; // the chunk cannot be completed: the connection must end here
            co_return;
        }
        asio::const_buffer crlf("\r\n", 2);
        co_await io_.write_all(std::span(&crlf, 1));
    }
}

task<void> exchange::finish()
{
    if (!head_sent_) {
        co_await commit(true);
        co_await send_pending();
    } else if (plan_.framing == http::reply_framing::chunked && !io_.write_failed()) {
        asio::const_buffer last("0\r\n\r\n", 5);
        co_await io_.write_all(std::span(&last, 1));
    }
    // The connection carries no further request after a reply the client cannot delimit (fewer
    // bytes than the declared length, a chunk cut short), after a failed write, or when bytes
    // of this request's body are still unread: they must never be read as the next request.
    const bool short_body = plan_.framing == http::reply_framing::length &&
                            written_ != plan_.content_length.value_or(written_);
    close_after_ = plan_.close || short_body || cut_short_ || io_.write_failed() || !body_.at_end();
}

} // namespace web::server
