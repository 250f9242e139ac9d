#pragma once

// The socket of one connection with its read buffer: what the exchange of each request reads
// from and writes to.

#include "web/http/byte_window.hpp"
#include "web/server/stream_socket.hpp"
#include "web/server/task.hpp"
#include "web/server/yield_count.hpp"

#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace web::server {

/// The socket of a connection and its read buffer. The buffer holds bytes received but not yet
/// consumed (the rest of a pipelined request, say); it is released while the connection idles.
class connection_io {
public:
    explicit connection_io(stream_socket socket);
    ~connection_io();
    connection_io(const connection_io&) = delete;
    connection_io& operator=(const connection_io&) = delete;

    [[nodiscard]] std::string_view buffered() const noexcept { return window_.unread(); }

    void consume(std::size_t n) noexcept { window_.consume(n); }

    /// Reads more bytes into the buffer, growing it up to `limit` buffered bytes. Returns the
    /// number read: 0 at the end of the stream, on a failure or when the buffer is at its limit.
    /// Growing beyond the first 4 KiB is charged to the process's memory ceiling; while the
    /// ceiling has no room, the read waits.
    task<std::size_t> fill(std::size_t limit);

    /// Reads body bytes into `out`: buffered bytes first, then straight from the socket.
    task<std::size_t> read_into(std::span<char> out);

    /// Writes every byte of `buffers`; false when the peer is gone. `more` tells the kernel that
    /// more data follows at once (a head before a file), so both can share packets.
    ///
    /// While bytes of a further request are buffered (pipelined requests), the bytes are held
    /// back instead, up to 64 KiB, to leave with the replies that follow in one send: they go
    /// out, in order, before anything else is sent, before the connection waits for bytes, and at
    /// flush(). A failure to send them shows at that later send.
    task<bool> write_all(std::span<asio::const_buffer> buffers, bool more = false);

    /// Sends the bytes held back by write_all; false when the peer is gone.
    task<bool> flush(bool more = false);

    /// Sends `length` bytes of `fd` from `offset`; returns how many went out (fewer when the file
    /// ends early or writing fails).
    task<std::uint64_t> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    [[nodiscard]] bool write_failed() const noexcept { return write_failed_; }

    /// True when the last read from the socket took everything it held then (it came back short,
    /// or found nothing) and the coroutine has not waited on the loop since: bytes that came since
    /// are still to be announced by the loop, as a new edge.
    [[nodiscard]] bool drained() const noexcept
    {
        return drained_ && drained_at_ == static_cast<std::uint32_t>(yield_count());
    }

    /// True when the loop will announce the socket's next bytes: it was drained, or looking at it
    /// now finds nothing. False when it has bytes, has ended or failed: a read tells which.
    [[nodiscard]] bool empty_until_edge() noexcept;

    /// Ends a pending wait on the socket (it completes as cancelled).
    void cancel_wait() noexcept;

    /// Releases the read buffer when it holds nothing, and the room for held-back replies.
    void release_buffer_if_empty() noexcept;

    /// Shuts the sending direction down (the peer sees the end of the stream); flush() first.
    void shutdown_send() noexcept;

    [[nodiscard]] stream_socket& socket() noexcept { return socket_; }

private:
    enum class room { free, at_limit, no_memory };

    /// Makes room at the end of the buffer, growing it up to `limit` bytes.
    room make_room(std::size_t limit);

    /// One non-blocking receive, waiting for readability as needed (and sending what is held
    /// back before it waits); 0 at the end of the stream or on a failure.
    task<std::size_t> receive(char* data, std::size_t size);

    /// Appends `buffers` to the held-back bytes when a further request is buffered and they fit.
    bool hold(std::span<const asio::const_buffer> buffers);

    /// Sends every byte of `buffers`, waiting for room as needed; false when the peer is gone.
    task<bool> send_all(std::span<const asio::const_buffer> buffers, bool more);

    stream_socket socket_;
    // 32-bit offsets: the buffer never exceeds the head limit; idle connections stay small.
    http::byte_window window_;
    std::int32_t charged_ = 0;  // bytes of the buffer charged to the process's memory ceiling
    std::string held_;          // replies held back while further requests are buffered
    bool hold_charged_ = false; // the room of held_ is charged to the memory ceiling
    bool write_failed_ = false;
    // The socket was registered with the loop when the connection began: bytes already there
    // are announced like later ones.
    bool drained_ = true;
    // The yield count when drained_ was last set, cut to 32 bits: 2^32 waits between a read and
    // the wait after it are out of reach.
    std::uint32_t drained_at_ = static_cast<std::uint32_t>(yield_count());
};

/// The address and port of the peer of a connected socket, as "127.0.0.1:5555" or "[::1]:5555".
[[nodiscard]] std::string peer_address(int socket);

} // namespace web::server
