#pragma once

// The pieces of one connection that the request and the response reach into: the socket with its
// read buffer, the body reader of the request in flight and the writer of its reply.

#include "web/http/chunked.hpp"
#include "web/http/request_head.hpp"
#include "web/server/connection.hpp"

#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web::server {

/// The socket of a connection and its read buffer. The buffer holds bytes received but not yet
/// consumed (the rest of a pipelined request, say); it is released while the connection idles.
class connection_io {
public:
    explicit connection_io(stream_socket socket);

    [[nodiscard]] std::string_view buffered() const noexcept
    {
        return {buffer_.get() + begin_, end_ - begin_};
    }

    void consume(std::size_t n) noexcept;

    /// Puts bytes read elsewhere at the end of the buffer.
    void preload(std::string_view bytes);

    /// Reads more bytes into the buffer, growing it up to `limit` buffered bytes. Returns the
    /// number read: 0 at the end of the stream, on a failure or when the buffer is at its limit.
    task<std::size_t> fill(std::size_t limit);

    /// Reads body bytes into `out`: buffered bytes first, then straight from the socket.
    task<std::size_t> read_into(std::span<char> out);

    /// Writes every byte of `buffers`; false when the peer is gone. `more` tells the kernel that
    /// more data follows at once (a head before a file), so both can share packets.
    task<bool> write_all(std::span<asio::const_buffer> buffers, bool more = false);

    /// Sends `length` bytes of `fd` from `offset`; returns how many went out (fewer when the file
    /// ends early or writing fails).
    task<std::uint64_t> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    [[nodiscard]] bool write_failed() const noexcept { return write_failed_; }

    /// Releases the buffer when it holds nothing.
    void release_buffer_if_empty() noexcept;

    /// Shuts the sending direction down (the peer sees the end of the stream).
    void shutdown_send() noexcept;

    [[nodiscard]] stream_socket& socket() noexcept { return socket_; }

private:
    void make_room(std::size_t limit);

    /// One non-blocking receive, waiting for readability as needed; 0 at the end of the stream
    /// or on a failure.
    task<std::size_t> receive(char* data, std::size_t size);

    stream_socket socket_;
    std::unique_ptr<char[]> buffer_;
    // 32-bit offsets: the buffer never exceeds the head limit; idle connections stay small.
    std::uint32_t capacity_ = 0;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    bool write_failed_ = false;
};

/// The address and port of the peer of a connected socket, as "127.0.0.1:5555" or "[::1]:5555".
[[nodiscard]] std::string peer_address(int socket);

class reply_writer;

/// Reads the body of the request in flight, as its framing says.
class body_reader {
public:
    body_reader(connection_io& io, const http::request_head& head, bool expect_continue);

    void attach(reply_writer& reply) noexcept { reply_ = &reply; }

    task<std::size_t> read(std::span<char> out);

    /// Reads and drops up to `limit` bytes; returns how many were dropped.
    task<std::uint64_t> discard(std::uint64_t limit);

    [[nodiscard]] bool declared() const noexcept { return declared_; }

    [[nodiscard]] bool at_end() const noexcept { return at_end_; }

    [[nodiscard]] bool failed() const noexcept { return failed_; }

    [[nodiscard]] bool expects_continue() const noexcept { return expect_continue_; }

    [[nodiscard]] bool continue_sent() const noexcept { return continue_sent_; }

    /// Bytes left by the declared Content-Length; nothing for a chunked body.
    [[nodiscard]] std::optional<std::uint64_t> remaining() const noexcept;

    void keep(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

    void release_kept() noexcept { kept_.clear(); }

private:
    connection_io& io_;
    reply_writer* reply_ = nullptr;
    http::body_framing framing_;
    std::uint64_t remaining_ = 0;
    http::chunked_decoder chunked_;
    bool declared_ = false;
    bool at_end_ = false;
    bool failed_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    std::vector<std::shared_ptr<void>> kept_;
};

/// Frames and sends the reply of the request in flight.
class reply_writer {
public:
    reply_writer(connection_io& io, const http::request_head& head, body_reader& body);

    http::header_map& header() noexcept { return header_; }

    void write_header(int status) noexcept;

    task<void> write(std::string_view bytes);

    task<void> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    /// Completes the reply once the handler has returned.
    task<void> finish();

    [[nodiscard]] int status() const noexcept { return status_ == 0 ? 200 : status_; }

    [[nodiscard]] bool head_sent() const noexcept { return head_sent_; }

    [[nodiscard]] bool failed() const noexcept { return io_.write_failed(); }

    /// True when the connection must close after this reply.
    [[nodiscard]] bool close_after() const noexcept { return close_after_; }

    /// Asks for the connection to be closed after this reply.
    void close_after_reply() noexcept { close_after_ = true; }

private:
    enum class framing { none, length, chunked, until_close };

    /// Decides the framing and formats the status line and header fields into head_.
    task<void> commit(bool handler_done);

    [[nodiscard]] bool body_allowed() const noexcept;

    task<void> send(std::string_view body_bytes, bool more = false);

    connection_io& io_;
    const http::request_head& request_;
    body_reader& body_;
    http::header_map header_;
    int status_ = 0;
    bool head_sent_ = false;
    bool is_head_request_ = false;
    bool close_after_ = false;
    framing framing_ = framing::none;
    std::int64_t declared_length_ = -1;
    std::uint64_t written_ = 0;
    std::string head_;
    std::string pending_; // body bytes held back until the framing is decided
};

} // namespace web::server
