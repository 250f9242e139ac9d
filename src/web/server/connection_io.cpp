#include "web/server/connection_io.hpp"

#include "web/form/memory_pool.hpp"
#include "web/server/pause.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace web::server {

namespace {

constexpr std::size_t first_buffer_size = 4096;

// The first-size read buffer of the connection that went idle last on this thread, kept for the
// next connection that reads. Each loop runs on a thread of its own, so a loop keeps one spare:
// a connection that wakes for its next request takes the buffer another one just gave back,
// while parked connections hold none.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): the read window's own buffer type
thread_local std::unique_ptr<char[]> spare_buffer;

// Replies held back while pipelined requests are served: about 15 replies of a 4 KiB page, sent
// together. The room is charged to the process's memory ceiling while the connection holds it.
constexpr std::int64_t hold_limit = std::int64_t{64} * 1024;

// How long a read that needs a larger buffer than the process can give waits before it asks
// again. Meanwhile the connection reads nothing, and the client's sending stalls.
constexpr std::chrono::milliseconds memory_retry{20};

// Large sendfile calls keep the number of system calls low; the kernel stops at what the socket
// takes anyway.
constexpr std::size_t sendfile_piece = std::size_t{1} << 30;

// From this size on, a file leaves in full segments only: each sendfile call ends wherever the
// socket's buffer filled, and without the cork that remainder would go out at once as a short
// segment.
constexpr std::uint64_t cork_threshold = std::uint64_t{8} << 20;

void set_cork(int fd, bool on) noexcept
{
    const int value = on ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

} // namespace

std::string peer_address(int socket)
{
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        return "unknown";
    }
    std::array<char, INET6_ADDRSTRLEN> host{};
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &a->sin_addr, host.data(), host.size());
        return std::string(host.data()) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            // An IPv4 client of the dual-stack socket: shown as IPv4.
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host.data(), host.size());
            return std::string(host.data()) + ":" + std::to_string(ntohs(a->sin6_port));
        }
        ::inet_ntop(AF_INET6, &a->sin6_addr, host.data(), host.size());
        return "[" + std::string(host.data()) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "local";
}

connection_io::connection_io(stream_socket socket) : socket_(std::move(socket))
{
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

connection_io::~connection_io()
{
    web::form::memory_pool::process().give(charged_ + (hold_charged_ ? hold_limit : 0));
}

void connection_io::release_buffer_if_empty() noexcept
{
    if (window_.empty()) {
        if (window_.capacity() == first_buffer_size && !spare_buffer) {
            spare_buffer = window_.take_buffer();
        } else {
            window_.resize(0);
        }
        web::form::memory_pool::process().give(charged_);
        charged_ = 0;
    }
    if (held_.empty() && hold_charged_) {
        web::form::memory_pool::process().give(hold_limit);
        held_ = std::string();
        hold_charged_ = false;
    }
}

connection_io::room connection_io::make_room(std::size_t limit)
{
    if (!window_.room().empty()) {
        return room::free;
    }
    window_.compact();
    if (!window_.room().empty()) {
        return room::free;
    }
    const std::size_t capacity = window_.capacity();
    if (capacity == 0 && spare_buffer && limit >= first_buffer_size) {
        window_.adopt(std::move(spare_buffer), first_buffer_size);
        return room::free;
    }
    const std::size_t grown = std::min(std::max(first_buffer_size, capacity * 2), limit);
    if (grown <= capacity) {
        return room::at_limit;
    }
    // What the buffer holds beyond its first size counts against the process's memory ceiling.
    const auto charge = static_cast<std::int64_t>(grown - std::min(grown, first_buffer_size));
    auto& pool = web::form::memory_pool::process();
    if (charge > charged_) {
        if (!pool.take(charge - charged_)) {
            return room::no_memory;
        }
        charged_ = static_cast<std::int32_t>(charge);
    }
    window_.resize(grown);
    return room::free;
}

task<std::size_t> connection_io::fill(std::size_t limit)
{
    for (;;) {
        const room r = make_room(limit);
        if (r == room::at_limit) {
            co_return 0;
        }
        if (r == room::free) {
            break;
        }
        co_await flush();
        co_await pause(memory_retry);
    }
    const auto room = window_.room();
    const std::size_t n = co_await receive(room.data(), room.size());
    window_.commit(n);
    co_return n;
}

task<std::size_t> connection_io::read_into(std::span<char> out)
{
    if (out.empty()) {
        co_return 0;
    }
    if (const auto unread = window_.unread(); !unread.empty()) {
        const std::size_t n = std::min(out.size(), unread.size());
        std::memcpy(out.data(), unread.data(), n);
        window_.consume(n);
        co_return n;
    }
    co_return co_await receive(out.data(), out.size());
}

task<std::size_t> connection_io::receive(char* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), data, size, 0);
        if (n >= 0) {
            // A read that came back short took everything the socket held.
            drained_ = static_cast<std::size_t>(n) < size;
            drained_at_ = static_cast<std::uint32_t>(yield_count());
            co_return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return 0;
        }
        if (!held_.empty()) {
            // The client may wait for these replies before it sends more.
            co_await flush();
        }
        note_yield();
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, as_tuple);
        if (ec) {
            co_return 0;
        }
    }
}

bool connection_io::empty_until_edge() noexcept
{
    if (drained()) {
        return true;
    }
    // Bytes may be waiting that no later edge will announce: look.
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;
    }
    drained_ = true;
    drained_at_ = static_cast<std::uint32_t>(yield_count());
    return true;
}

void connection_io::cancel_wait() noexcept
{
    std::error_code ignored;
    socket_.cancel(ignored);
}

bool connection_io::hold(std::span<const asio::const_buffer> buffers)
{
    if (window_.empty()) {
        return false; // no request follows: nothing to wait for
    }
    std::size_t size = 0;
    for (const auto& b : buffers) {
        size += b.size();
    }
    if (held_.size() + size > static_cast<std::size_t>(hold_limit)) {
        return false;
    }
    if (!hold_charged_) {
        if (!web::form::memory_pool::process().take(hold_limit)) {
            return false;
        }
        hold_charged_ = true;
        held_.reserve(static_cast<std::size_t>(hold_limit));
    }
    for (const auto& b : buffers) {
        held_.append(static_cast<const char*>(b.data()), b.size());
    }
    return true;
}

task<bool> connection_io::write_all(std::span<asio::const_buffer> buffers, bool more)
{
    if (write_failed_) {
        co_return false;
    }
    if (hold(buffers)) {
        co_return true;
    }
    if (held_.empty()) {
        co_return co_await send_all(buffers, more);
    }
    // What is held goes first, in the same call.
    std::vector<asio::const_buffer> all;
    all.reserve(buffers.size() + 1);
    all.emplace_back(held_.data(), held_.size());
    all.insert(all.end(), buffers.begin(), buffers.end());
    const bool sent = co_await send_all(all, more);
    held_.clear();
    co_return sent;
}

task<bool> connection_io::flush(bool more)
{
    if (held_.empty() || write_failed_) {
        held_.clear();
        co_return !write_failed_;
    }
    const asio::const_buffer b(held_.data(), held_.size());
    const bool sent = co_await send_all(std::span(&b, 1), more);
    held_.clear();
    co_return sent;
}

task<bool> connection_io::send_all(std::span<const asio::const_buffer> buffers, bool more)
{
    constexpr std::size_t max_iov = 16;
    std::size_t first = 0;
    std::size_t skip = 0; // bytes of buffers[first] already sent
    while (first < buffers.size()) {
        std::array<iovec, max_iov> iov;
        std::size_t count = 0;
        for (std::size_t i = first; i < buffers.size() && count < max_iov; ++i) {
            const std::size_t off = (i == first) ? skip : 0;
            if (buffers[i].size() == off) {
                continue;
            }
            iov[count].iov_base =
                const_cast<char*>(static_cast<const char*>(buffers[i].data()) + off);
            iov[count].iov_len = buffers[i].size() - off;
            ++count;
        }
        if (count == 0) {
            break;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const ssize_t n =
            ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                write_failed_ = true;
                co_return false;
            }
            note_yield();
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, as_tuple);
            if (ec) {
                write_failed_ = true;
                co_return false;
            }
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < buffers.size() && sent >= buffers[first].size() - skip) {
            sent -= buffers[first].size() - skip;
            ++first;
            skip = 0;
        }
        skip += sent;
    }
    co_return true;
}

task<std::uint64_t> connection_io::send_file(int fd, std::uint64_t offset, std::uint64_t length)
{
    if (!co_await flush(true)) {
        co_return 0;
    }
    std::uint64_t done = 0;
    auto off = static_cast<off_t>(offset);
    const int sock = socket_.native_handle();
    const bool cork = length >= cork_threshold;
    if (cork) {
        set_cork(sock, true);
    }
    while (done < length && !write_failed_) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sendfile_piece));
        const ssize_t n = ::sendfile(sock, fd, &off, piece);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            break; // the file ended before the announced length
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            note_yield();
            auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, as_tuple);
            if (ec) {
                write_failed_ = true;
            }
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            write_failed_ = true;
        }
        break; // a read failure of the file ends the body where it stands
    }
    if (cork) {
        set_cork(sock, false);
    }
    co_return done;
}

void connection_io::shutdown_send() noexcept
{
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

} // namespace web::server
