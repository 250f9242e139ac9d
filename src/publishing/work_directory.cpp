#include "publishing/work_directory.hpp"

#include "web/os/random.hpp"
#include "web/os/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace publishing {

using web::os::unique_fd;

namespace {

constexpr std::string_view lock_suffix = ".lock";
constexpr std::size_t id_length = 16;
constexpr int max_claim_attempts = 16;

// An instance id: 16 lower-case hex digits of a random 64-bit number.
std::string random_id()
{
    // The lock file is created exclusively in any case.
    const auto r = web::os::random_value<std::uint64_t>();
    std::array<char, id_length + 1> buf{};
    std::snprintf(buf.data(), buf.size(), "%016llx", static_cast<unsigned long long>(r));
    return buf.data();
}

bool is_id(std::string_view s) noexcept
{
    if (s.size() != id_length) {
        return false;
    }
    return std::ranges::all_of(
        s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A write lock on the whole file, owned by this open file description: it conflicts with every
// other one, in this process or another, and goes when the descriptor is closed or the process
// ends. Over NFS the server keeps it for the client machine while its lease lasts.
bool try_lock(int fd) noexcept
{
    struct flock fl {};

    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The lock is held by someone else (as opposed to locks not working on this file system).
bool held_elsewhere(int error) noexcept
{
    return error == EAGAIN || error == EACCES;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `dir` is still the file `held` (nobody removed or replaced it).
bool still_named(int dir, const std::string& name, const struct stat& held) noexcept
{
    struct stat st {};

    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, held);
}

} // namespace

// This instance's id and the lock that keeps its names from being taken for stale.
class instance_claim {
public:
    instance_claim(unique_fd fd, std::string id, const struct stat& st) noexcept
        : fd_(std::move(fd)), id_(std::move(id)), st_(st)
    {
    }

    [[nodiscard]] const std::string& id() const noexcept { return id_; }

    [[nodiscard]] std::string lock_name() const { return id_ + std::string(lock_suffix); }

    // True while the lock file in `dir` is still this claim's own.
    [[nodiscard]] bool holds(int dir) const { return still_named(dir, lock_name(), st_); }

    // Places a new lock file in `dir` and locks it; nothing when that fails.
    static std::shared_ptr<const instance_claim> make(int dir);

private:
    unique_fd fd_; // holds the lock
    std::string id_;
    struct stat st_;
};

std::shared_ptr<const instance_claim> instance_claim::make(int dir)
{
    for (int attempt = 0; attempt < max_claim_attempts; ++attempt) {
        std::string id = random_id();
        const std::string name = id + std::string(lock_suffix);
        unique_fd fd(
            ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        // A starting instance may have taken the lock between the creation and here, and then
        // removed the file as stale: try again under a new id.
        if (!try_lock(fd.get()) && held_elsewhere(errno)) {
            continue;
        }

        // Where locks do not work at all the file still names the instance: nobody can take its
        // lock, so nobody takes its names for stale.
        struct stat st {};

        if (::fstat(fd.get(), &st) != 0 || !still_named(dir, name, st)) {
            continue;
        }
        // Who holds it, for an operator looking into the directory.
        std::array<char, 256> host = {'?'};
        (void)::gethostname(host.data(), host.size() - 1);
        std::array<char, 320> line{};
        const int n = std::snprintf(line.data(), line.size(), "%s %ld\n", host.data(),
                                    static_cast<long>(::getpid()));
        if (n > 0) {
            // A note for people only: the claim holds without it.
            [[maybe_unused]] const ssize_t written =
                ::write(fd.get(), line.data(), static_cast<std::size_t>(n));
        }
        return std::make_shared<const instance_claim>(std::move(fd), std::move(id), st);
    }
    return nullptr;
}

namespace {

std::mutex claim_mutex;
std::shared_ptr<const instance_claim> current_claim; // guarded by claim_mutex

// This instance's claim in `dir`: the current one while its lock file is there, else a new one.
std::shared_ptr<const instance_claim> claim_in(int dir)
{
    std::shared_ptr<const instance_claim> claim;
    {
        const std::lock_guard<std::mutex> lock(claim_mutex);
        claim = current_claim;
    }
    if (claim && claim->holds(dir)) {
        return claim;
    }
    const std::lock_guard<std::mutex> lock(claim_mutex);
    // Another thread may have replaced it meanwhile.
    if (current_claim && current_claim != claim && current_claim->holds(dir)) {
        return current_claim;
    }
    auto fresh = instance_claim::make(dir);
    if (fresh) {
        current_claim = fresh;
    }
    return fresh;
}

// The temporary files of one id in the working directory.
struct owned_names {
    std::vector<std::string> temporaries;
};

// Removes the names of `id` when its owner is gone: its lock can be taken, or it has no lock file
// (a cleaner stopped half-way: temporary files are made only under a lock file in place).
void remove_if_stale(int dir, const std::string& id, const owned_names& names)
{
    const std::string lock_name = id + std::string(lock_suffix);
    const unique_fd fd(
        ::openat(dir, lock_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            for (const auto& name : names.temporaries) {
                ::unlinkat(dir, name.c_str(), 0);
            }
        }
        return;
    }

    struct stat st {};

    // Held: its owner runs. Failing otherwise: nothing can be told, so nothing is removed.
    if (try_lock(fd.get()) && ::fstat(fd.get(), &st) == 0 && still_named(dir, lock_name, st)) {
        for (const auto& name : names.temporaries) {
            ::unlinkat(dir, name.c_str(), 0);
        }
        // Last, so that a cleaner stopped before this point still finds the id's lock file.
        ::unlinkat(dir, lock_name.c_str(), 0);
    }
}

// The directory that holds `root`, as a prefix of a path beside it: "" or ending in '/'.
std::string holder_prefix(std::string_view root)
{
    std::string path(root);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    return path;
}

// The working directory beside `root` (in the directory that holds it) or inside it.
std::string work_directory_path(std::string_view root, bool inside)
{
    if (inside) {
        return std::string(root) + '/' + std::string(inner_work_directory_name);
    }
    return holder_prefix(root) + std::string(work_directory_name);
}

// True when the directory that holds `root` is on the device `dev`.
bool holder_on_device(std::string_view root, dev_t dev) noexcept
{
    const std::string holder = holder_prefix(root);

    struct stat st {};

    return ::stat(holder.empty() ? "." : holder.c_str(), &st) == 0 && st.st_dev == dev;
}

// Opens the directory `path`, created first when missing, private to this user: whoever can
// write into it can take names there. Only a directory itself, never one that a symbolic link
// points at. A mkdir of a directory that exists fails, but only after it locked the parent for
// writing: every publication would contend there. None, with errno set, when it cannot be opened.
unique_fd open_directory(const std::string& path) noexcept
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    unique_fd fd(::open(path.c_str(), flags));
    if (fd || errno != ENOENT) {
        return fd;
    }
    (void)::mkdir(path.c_str(), 0700);
    return unique_fd(::open(path.c_str(), flags));
}

// Working directories opened for publications, by path. Checking that a path still names the
// directory opened costs one status read; opening it again an open, a status read and a close.
// A directory held open keeps its inode number, so a path that shows it names that directory.
struct opened_directory {
    std::string path;
    struct stat st;
    std::shared_ptr<const unique_fd> fd;
};

constexpr std::size_t max_opened_directories = 4;
std::mutex opened_mutex;
std::vector<opened_directory> opened_directories; // guarded by opened_mutex

// The directory `path` opened as open_directory() opens it, the one opened before while `path`
// still names it when `reuse`; its device in `dev`. None, with errno set, when it cannot be
// opened.
std::shared_ptr<const unique_fd> directory_at(const std::string& path, bool reuse, dev_t& dev)
{
    struct stat st {};

    if (reuse && ::lstat(path.c_str(), &st) == 0) {
        const std::lock_guard<std::mutex> lock(opened_mutex);
        for (const opened_directory& known : opened_directories) {
            if (known.path == path && same_file(known.st, st)) {
                dev = known.st.st_dev;
                return known.fd;
            }
        }
    }
    unique_fd fd = open_directory(path);
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return nullptr;
    }
    dev = st.st_dev;
    auto shared = std::make_shared<const unique_fd>(std::move(fd));
    if (reuse) {
        const std::lock_guard<std::mutex> lock(opened_mutex);
        std::erase_if(opened_directories,
                      [&](const opened_directory& known) { return known.path == path; });
        if (opened_directories.size() >= max_opened_directories) {
            opened_directories.erase(opened_directories.begin());
        }
        opened_directories.push_back({path, st, shared});
    }
    return shared;
}

// The working directory for a host directory on the device `host_dev`: beside the root unless
// `inside` or the root is a file system of its own; the one opened before while its path still
// names it when `reuse`. None with errno set, and `path` naming the directory that failed, when
// it cannot be opened. A working directory beside the root that cannot be used is never replaced
// by one inside: readers of the tree would see it.
std::shared_ptr<const unique_fd> open_work_directory(std::string_view root, dev_t host_dev,
                                                     bool inside, bool reuse, std::string& path)
{
    dev_t dev = 0;
    if (!inside) {
        path = work_directory_path(root, false);
        auto fd = directory_at(path, reuse, dev);
        if (fd && dev == host_dev) {
            return fd;
        }
        if (!fd) {
            const int open_errno = errno;
            if (holder_on_device(root, host_dev)) {
                errno = open_errno;
                return fd;
            }
        }
    }
    path = work_directory_path(root, true);
    return directory_at(path, reuse, dev);
}

} // namespace

std::optional<work_directory> work_directory::open(std::string_view root, dev_t host_dev,
                                                   bool inside)
{
    std::string path;
    auto fd = open_work_directory(root, host_dev, inside, true, path);
    if (!fd) {
        return std::nullopt;
    }
    return work_directory(std::move(fd));
}

std::string check_work_directory(std::string_view root)
{
    // The root itself, or where it is to be created.
    struct stat st {};

    const std::string holder = holder_prefix(root);
    if (::stat(std::string(root).c_str(), &st) != 0 &&
        ::stat(holder.empty() ? "." : holder.c_str(), &st) != 0) {
        return std::string(root) + ": " + std::strerror(errno);
    }
    std::string path;
    if (open_work_directory(root, st.st_dev, false, false, path)) {
        return {};
    }
    const int open_errno = errno;

    struct stat link {};

    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return path + ": a symbolic link, not a directory";
    }
    return path + ": " + std::strerror(open_errno);
}

std::optional<temporary_name> work_directory::new_name() const
{
    auto claim = claim_in(fd());
    if (!claim) {
        return std::nullopt;
    }
    // Random, so that nobody who sees the lock file can place something under the next name
    // first.
    const auto number = web::os::random_value<std::uint64_t>();
    std::string name = claim->id() + "." + std::to_string(number);
    return temporary_name{std::move(claim), std::move(name)};
}

namespace {

void remove_stale_in(const std::string& path)
{
    const unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) {
        return;
    }
    std::map<std::string, owned_names> by_id;
    unique_fd listing(::dup(dir.get()));
    // The directory stream takes the duplicate over once it is made.
    if (DIR* d = listing ? ::fdopendir(listing.get()) : nullptr) {
        (void)listing.release();
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            const auto dot = name.find('.');
            if (dot == std::string_view::npos || !is_id(name.substr(0, dot))) {
                continue; // ".", "..", and anything that is not the store's
            }
            const auto rest = name.substr(dot);
            auto& owned = by_id[std::string(name.substr(0, dot))];
            if (rest.size() > 1 &&
                rest.find_first_not_of("0123456789", 1) == std::string_view::npos) {
                owned.temporaries.emplace_back(name);
            }
        }
        ::closedir(d);
    }
    std::shared_ptr<const instance_claim> own;
    {
        const std::lock_guard<std::mutex> lock(claim_mutex);
        own = current_claim;
    }
    for (const auto& [id, names] : by_id) {
        if (own == nullptr || id != own->id()) {
            remove_if_stale(dir.get(), id, names);
        }
    }
}

} // namespace

void remove_stale_temporaries(std::string_view root)
{
    remove_stale_in(work_directory_path(root, false));
    remove_stale_in(work_directory_path(root, true));
}

} // namespace publishing
