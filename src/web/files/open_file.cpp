#include "web/files/open_file.hpp"

#include "web/os/path_element.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <span>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace web::files {

bool resource_failure(int error) noexcept
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

open_failure classify_open_failure(int error, std::string_view path, bool opening)
{
    // Out of descriptors, every leading part still looks fine: examining them would turn a
    // passing shortage into "not found".
    if (resource_failure(error)) {
        return internal_error;
    }
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    // A name longer than the file system allows cannot exist.
    case ENAMETOOLONG:
        return not_found;
    case EACCES:
    case EPERM:
        return forbidden;
    default:
        break;
    }
    if (!opening) {
        return internal_error;
    }
    // Some failures hide that the path simply runs on past a regular file.
    std::size_t end = 0;
    while (end != std::string_view::npos) {
        end = path.find('/', end + 1);
        const auto prefix = path.substr(0, end);
        if (prefix.empty() || prefix.back() == '/') {
            continue;
        }

        struct stat st {};

        if (::stat(std::string(prefix).c_str(), &st) != 0) {
            return internal_error;
        }
        if (!S_ISDIR(st.st_mode)) {
            return not_found;
        }
    }
    return internal_error;
}

bool shared_between_machines(int fd, dev_t dev) noexcept
{
    struct known {
        dev_t dev;
        bool shared;
    };

    // A server reads from a handful of file systems; the few it met last are remembered.
    thread_local std::array<known, 8> seen{};
    thread_local std::size_t count = 0;
    const std::span<const known> met = std::span(seen).first(std::min(count, seen.size()));
    if (const auto it = std::ranges::find(met, dev, &known::dev); it != met.end()) {
        return it->shared;
    }

    struct statfs fs {};

    if (::fstatfs(fd, &fs) != 0) {
        return true; // unknown: check the file, as on a shared one
    }
    constexpr long fuse_magic = 0x65735546; // FUSE (GlusterFS and others)
    constexpr long ceph_magic = 0x00c36400;
    constexpr long smb2_magic = static_cast<long>(0xfe534d42);
    constexpr long cifs_magic = static_cast<long>(0xff534d42);
    const long type = static_cast<long>(fs.f_type);
    const bool shared = type == fuse_magic || type == NFS_SUPER_MAGIC || type == ceph_magic ||
                        type == SMB_SUPER_MAGIC || type == smb2_magic || type == cifs_magic;
    seen[count++ % seen.size()] = {dev, shared};
    return shared;
}

bool replaced_underneath(const opened_file& f) noexcept
{
    // A name missing at the open itself is the ordinary "not found", not a replacement.
    const bool opening = !f.fd;
    return f.error == ESTALE || (f.error == ENOENT && !opening);
}

std::pair<opened_file, std::optional<open_failure>> open_for_reply(const std::string& path,
                                                                   const file_calls& calls)
{
    opened_file f;
    f.fd = os::unique_fd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!f.fd) {
        f.error = errno;
        return {std::move(f), classify_open_failure(f.error, path, true)};
    }
    if (calls.fstat(f.fd.get(), &f.st) != 0) {
        f.error = errno;
        return {std::move(f), classify_open_failure(f.error, path, false)};
    }
    // Where another machine may have replaced the file, it may show its attributes and fail only
    // at the first read, once the reply has begun: its last byte is read now. A local file system
    // keeps an opened file whatever becomes of its name, and is spared the read.
    char last = 0;
    if (S_ISREG(f.st.st_mode) && f.st.st_size > 0 && calls.shared(f.fd.get(), f.st.st_dev) &&
        calls.pread(f.fd.get(), &last, 1, f.st.st_size - 1) < 0 &&
        (errno == ESTALE || errno == ENOENT)) {
        f.error = errno;
        return {std::move(f), classify_open_failure(f.error, path, false)};
    }
    return {std::move(f), std::nullopt};
}

std::pair<opened_file, std::optional<open_failure>>
reopen_replaced(const std::string& path, std::span<const std::chrono::milliseconds> waits,
                const file_calls& calls)
{
    auto opened = open_for_reply(path, calls);
    for (const auto wait : waits) {
        if (!replaced_underneath(opened.first)) {
            break;
        }
        std::this_thread::sleep_for(wait);
        opened = open_for_reply(path, calls);
    }
    return opened;
}

std::optional<std::string> tree_relative_path(std::string_view cleaned)
{
    while (cleaned.starts_with('/')) {
        cleaned.remove_prefix(1);
    }
    if (cleaned.empty()) {
        return std::string(".");
    }
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (os::unsafe_path_element(rest.substr(0, slash))) {
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return std::string(cleaned);
}

std::string join_root(std::string_view root, std::string_view relative)
{
    std::string out(root);
    if (relative == ".") {
        return out;
    }
    if (!out.empty() && out.back() != '/') {
        out += '/';
    }
    out += relative;
    return out;
}

std::string_view last_element(std::string_view path) noexcept
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty() || path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace web::files
