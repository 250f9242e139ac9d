#pragma once

// A window over bytes received and not yet parsed, in one heap buffer:
//
//   [ consumed | unread          | room            ]
//   0          begin             end               capacity
//
// Reads land in room() and are committed; parsing consumes from the front. compact() moves the
// unread bytes to the start so that room() is as large as the buffer allows; resize() moves them
// to a buffer of another size. When and how far a window grows is its owner's choice: a
// connection charges its growth to the memory ceiling, a form parser grows while reads fill it.
// Offsets are 32-bit, so that an idle connection stays small: a window holds at most 4 GiB.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace web::http {

class byte_window {
public:
    /// A window without a buffer: room() is empty until resize().
    byte_window() = default;

    /// A window with a buffer of `capacity` bytes.
    explicit byte_window(std::size_t capacity) { resize(capacity); }

    /// The bytes committed and not yet consumed.
    [[nodiscard]] std::string_view unread() const noexcept
    {
        return {buffer_.get() + begin_, std::size_t{end_} - begin_};
    }

    [[nodiscard]] bool empty() const noexcept { return begin_ == end_; }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    /// Drops the first `n` unread bytes. Once none are left the window starts again at offset 0,
    /// so the next read has the whole buffer without a move.
    void consume(std::size_t n) noexcept
    {
        begin_ += static_cast<std::uint32_t>(n);
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

    /// Drops every unread byte.
    void clear() noexcept { begin_ = end_ = 0; }

    /// The free space after the unread bytes, where the next read goes.
    [[nodiscard]] std::span<char> room() noexcept
    {
        return {buffer_.get() + end_, std::size_t{capacity_} - end_};
    }

    /// Adds the first `n` bytes of room() to the unread bytes (at most all of it).
    void commit(std::size_t n) noexcept
    {
        end_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, capacity_ - end_));
    }

    /// Moves the unread bytes to the start of the buffer.
    void compact() noexcept;

    /// Moves the unread bytes to the start of a new buffer of `capacity` bytes (at least as many
    /// as there are unread bytes; 0 frees the buffer of an empty window). Throws std::bad_alloc.
    void resize(std::size_t capacity);

    /// Gives up the buffer of an empty window (its size is capacity() before the call); the
    /// window is left without one. Another window may adopt() it.
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): the window's own buffer type
    [[nodiscard]] std::unique_ptr<char[]> take_buffer() noexcept;

    /// Takes `buffer` of `capacity` bytes as the buffer of a window that has none.
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): the window's own buffer type
    void adopt(std::unique_ptr<char[]> buffer, std::size_t capacity) noexcept;

private:
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): filled before it is read, never zeroed
    std::unique_ptr<char[]> buffer_;
    std::uint32_t capacity_ = 0;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
};

} // namespace web::http
