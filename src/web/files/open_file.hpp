#pragma once

// Opening what a request names, and the reply a failure to open it gets.

#include "web/os/unique_fd.hpp"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace web::files {

/// The plain-text reply to a failure to open or examine a file.
struct open_failure {
    int status = 500;
    std::string_view message;

    friend bool operator==(const open_failure&, const open_failure&) = default;
};

inline constexpr open_failure not_found{404, "404 page not found"};
inline constexpr open_failure forbidden{403, "403 Forbidden"};
inline constexpr open_failure internal_error{500, "500 Internal Server Error"};

/// True when `error` (an errno value) comes from the process or the machine, not from the path:
/// out of descriptors, memory or kernel buffers. Such a failure says nothing about whether the
/// path names a file.
[[nodiscard]] bool resource_failure(int error) noexcept;

/// The reply for `error` (an errno value) from opening `path` or, when `opening` is false, from
/// reading its attributes. A resource failure is an internal error. A failure to open for another
/// reason than a missing target or denied access examines every leading part of `path`, shortest
/// first: one that exists and is not a directory makes the target missing; one that cannot be
/// examined leaves the failure as it is.
[[nodiscard]] open_failure classify_open_failure(int error, std::string_view path, bool opening);

/// A file or directory opened for reading, with its attributes.
struct opened_file {
    os::unique_fd fd;

    struct stat st {};

    int error = 0; ///< the errno value of a failure to open or examine it
};

/// True when files on the file system of `fd` (device `dev`) may be replaced by another machine
/// while open here: a file system shared over the network or through FUSE. Asked of the kernel
/// once per device and thread.
[[nodiscard]] bool shared_between_machines(int fd, dev_t dev) noexcept;

/// The system calls open_for_reply makes; a test puts failing ones in their place.
struct file_calls {
    int (*open)(const char* path, int flags) = [](const char* path, int flags) {
        return ::open(path, flags);
    };
    int (*fstat)(int fd, struct stat* st) = ::fstat;
    ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset) = ::pread;
    bool (*shared)(int fd, dev_t dev) = shared_between_machines;
};

/// True when the failure of `f` (its errno value at the open, or at examining or reading the
/// file once open) says the file its name led to has been replaced or removed since: its handle is
/// stale, or the file opened is no longer found. File systems shared between machines say so for a
/// while after another machine replaced the name; a local one keeps an opened file whatever
/// becomes of its name.
[[nodiscard]] bool replaced_underneath(const opened_file& f) noexcept;

/// Opens `path` for reading (never blocking on a FIFO, never becoming a controlling terminal)
/// and reads its attributes; the reply to give when either fails. Of a regular file on a file
/// system shared between machines, the last byte is read too: such a file system may let a file
/// replaced through another machine open and show its attributes, and fail only at the first
/// read, when the reply has begun. Other failures of that read are left to the reply.
[[nodiscard]] std::pair<opened_file, std::optional<open_failure>>
open_for_reply(const std::string& path, const file_calls& calls = {});

/// The waits before each new attempt of reopen_replaced: together a little over a second, the
/// time a client of a shared file system may go on resolving a replaced name to the old file.
inline constexpr std::array<std::chrono::milliseconds, 7> reopen_waits{
    std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(80),  std::chrono::milliseconds(160), std::chrono::milliseconds(320),
    std::chrono::milliseconds(640),
};

/// open_for_reply again for a `path` whose file was found replaced underneath, after each wait
/// of `waits` in turn (sleeping: not for an event loop's thread), until it opens a file that is
/// there or fails otherwise; the last attempt's result.
[[nodiscard]] std::pair<opened_file, std::optional<open_failure>>
reopen_replaced(const std::string& path,
                std::span<const std::chrono::milliseconds> waits = reopen_waits,
                const file_calls& calls = {});

/// The path below a tree root that a cleaned, "/"-rooted path names: "/a/b" gives "a/b", "/"
/// gives "."; nothing when an element is unsafe (os::unsafe_path_element).
[[nodiscard]] std::optional<std::string> tree_relative_path(std::string_view cleaned);

/// `root` joined with a relative path from tree_relative_path ("." names the root itself).
[[nodiscard]] std::string join_root(std::string_view root, std::string_view relative);

/// The last element of a "/"-rooted path, trailing "/" ignored; "/" for the root.
[[nodiscard]] std::string_view last_element(std::string_view path) noexcept;

} // namespace web::files
