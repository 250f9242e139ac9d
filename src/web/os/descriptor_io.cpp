#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/sendfile.h>
#include <unistd.h>

namespace web::os {

namespace {

// Buffer of the plain copy, where the kernel cannot copy.
constexpr std::size_t copy_buffer_size = std::size_t{1024} * 1024;

// The most one kernel copy is asked for at a time.
constexpr std::uint64_t max_kernel_chunk = 1U << 30;

} // namespace

std::error_code write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        if (n == 0) {
            return std::make_error_code(std::errc::no_space_on_device);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::size_t read_at(int fd, std::uint64_t offset, std::span<char> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void read_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out)
{
    out.assign(static_cast<std::size_t>(length), '\0');
    out.resize(read_at(fd, offset, std::span(out)));
}

std::error_code copy_range(int in, std::uint64_t offset, std::uint64_t length, int out)
{
    auto off = static_cast<off_t>(offset);
    bool kernel_copy = true;
    bool use_sendfile = true;
    std::unique_ptr<char[]> buffer; // NOLINT(modernize-avoid-c-arrays): filled before it is read
    while (length > 0) {
        auto chunk = static_cast<std::size_t>(std::min(length, max_kernel_chunk));
        ssize_t n = -1;
        if (kernel_copy) {
            n = ::copy_file_range(in, &off, out, nullptr, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel_copy = false;
                continue;
            }
        } else if (use_sendfile) {
            n = ::sendfile(out, in, &off, chunk);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                use_sendfile = false;
                continue;
            }
        } else {
            if (!buffer) {
                buffer.reset(new char[copy_buffer_size]);
            }
            n = ::pread(in, buffer.get(), std::min(chunk, copy_buffer_size), off);
            if (n > 0) {
                if (std::error_code ec =
                        write_all(out, {buffer.get(), static_cast<std::size_t>(n)})) {
                    return ec;
                }
                off += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        if (n == 0) {
            // The source is shorter than recorded, or the target cannot take more.
            return std::make_error_code(std::errc::io_error);
        }
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

} // namespace web::os
