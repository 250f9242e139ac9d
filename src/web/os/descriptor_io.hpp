#pragma once

// Plain file I/O on descriptors: whole writes, reads at an offset, and copies between
// descriptors that stay in the kernel where it can.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace web::os {

/// Writes every byte of `bytes` to `fd`; a write that makes no progress counts as a full disk.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes);

/// Fills `out` with the bytes of `fd` from `offset`; stops early at the end of the file or at an
/// error. Returns how many bytes were read.
std::size_t read_at(int fd, std::uint64_t offset, std::span<char> out) noexcept;

/// Reads `length` bytes of `fd` from `offset` into `out` (replacing it); stops early at the end
/// of the file or at an error, so `out` may be shorter.
void read_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out);

/// Copies `length` bytes of `in` from `offset` to `out` at its current position: in the kernel
/// when it can (copy_file_range, else sendfile), else through a buffer. A source shorter than
/// `length` is an I/O error.
[[nodiscard]] std::error_code copy_range(int in, std::uint64_t offset, std::uint64_t length,
                                         int out);

} // namespace web::os
