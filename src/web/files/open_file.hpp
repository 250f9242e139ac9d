#pragma once

// Opening what a request names, and the reply a failure to open it gets.

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace web::files {

/// An open file descriptor, closed when the owner goes away.
class unique_fd {
public:
    unique_fd() = default;

    explicit unique_fd(int fd) noexcept : fd_(fd) {}

    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    unique_fd& operator=(unique_fd&& other) noexcept;

    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    ~unique_fd();

    [[nodiscard]] int get() const noexcept { return fd_; }

    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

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
    unique_fd fd;

    struct stat st {};

    int error = 0; ///< the errno value of a failure to open or examine it
};

/// Opens `path` for reading (never blocking on a FIFO, never becoming a controlling terminal)
/// and reads its attributes; the reply to give when either fails.
[[nodiscard]] std::pair<opened_file, std::optional<open_failure>>
open_for_reply(const std::string& path);

/// True when a path element cannot name a file safely on this host: it holds a NUL byte or a
/// backslash.
[[nodiscard]] bool unsafe_path_element(std::string_view element) noexcept;

/// The path below a tree root that a cleaned, "/"-rooted path names: "/a/b" gives "a/b", "/"
/// gives "."; nothing when an element is unsafe.
[[nodiscard]] std::optional<std::string> tree_relative_path(std::string_view cleaned);

/// `root` joined with a relative path from tree_relative_path ("." names the root itself).
[[nodiscard]] std::string join_root(std::string_view root, std::string_view relative);

/// The last element of a "/"-rooted path, trailing "/" ignored; "/" for the root.
[[nodiscard]] std::string_view last_element(std::string_view path) noexcept;

} // namespace web::files
