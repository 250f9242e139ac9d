#include "web/server/body_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace web::server {

namespace {

// Buffered bytes when decoding a chunked body.
constexpr std::size_t chunked_buffer_limit = std::size_t{64} * 1024;

} // namespace

body_reader::body_reader(connection_io& io, const http::request_head& head)
    : io_(io), framing_(head.framing)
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
            malformed_while_discarding_ = discarding_;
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
    discarding_ = true;
    while (dropped < limit && !at_end_ && !failed_) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sink.size(), limit - dropped));
        const std::size_t n = co_await read(std::span(sink.data(), want));
        dropped += n;
    }
    discarding_ = false;
    co_return dropped;
}

} // namespace web::server
