#include "publishing/store.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace publishing {

namespace {

constexpr int max_name_attempts = 100;

// Closes a descriptor on every way out.
class fd_guard {
public:
    explicit fd_guard(int fd) noexcept : fd_(fd) {}

    ~fd_guard()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A system call takes names as C strings: a NUL inside would silently cut the name short.
bool has_nul(std::string_view s) noexcept
{
    return s.find('\0') != std::string_view::npos;
}

// A hidden name, unique enough to try exclusively: ".publicar-" and 16 hex digits.
std::string hidden_name()
{
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        static thread_local unsigned long long state = static_cast<unsigned long long>(getpid());
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        r = state;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, ".publicar-%016llx", r);
    return buf;
}

// Creates `path` with mode 0777 unless it exists; the result is ignored on purpose (a failure
// shows when the directory is opened).
void make_directory(const std::string& path)
{
    (void)::mkdir(path.c_str(), 0777);
}

// Gives the unnamed O_TMPFILE file `fd` the hidden name `name` in `dir`.
bool link_unnamed(int fd, int dir, const std::string& name)
{
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // Without /proc, AT_EMPTY_PATH does the same where the process may use it.
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0;
}

// The mode a newly created file gets: 0666 less the process's umask, read without changing it.
bool new_file_mode(mode_t& mode)
{
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    unsigned int mask = 0;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(f);
    mode = static_cast<mode_t>(0666 & ~mask);
    return found;
}

// Gives `content`'s spill file itself a hidden name in `dir` when the spill file holds exactly
// that content and lies on the same file system: no byte is copied. The spill file is complete
// (parsing is over) and nothing writes to it again; its own name goes with the request, which
// removes that name only. Returns the hidden name, or "" (nothing changed) to copy instead.
std::string link_spill_file(const web::form::file_part& content, int dir)
{
    if (content.in_memory() || content.offset != 0 || content.spill->fd() < 0) {
        return {};
    }
    const int fd = content.spill->fd();

    struct stat st {};

    // One link only: a spill file already stored elsewhere is not shared by a second name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) != content.size) {
        return {};
    }
    mode_t mode = 0;
    if (!new_file_mode(mode)) {
        return {};
    }
    std::string temp_name;
    for (int i = 0; i < max_name_attempts && temp_name.empty(); ++i) {
        std::string name = hidden_name();
        if (link_unnamed(fd, dir, name)) {
            temp_name = std::move(name);
        } else if (errno != EEXIST) {
            return {}; // EXDEV: another file system
        }
    }
    if (temp_name.empty()) {
        return {};
    }
    if (::fchmod(fd, mode) != 0) {
        ::unlinkat(dir, temp_name.c_str(), 0);
        return {};
    }
    return temp_name;
}

// Copies `content` to a new file in `dir`, named `temp_name` (hidden) on success.
store_result write_copy(const web::form::file_part& content, int dir, std::string& temp_name)
{
    // Unnamed where the file system allows, else hidden and unique.
    temp_name.clear();
    int raw = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int i = 0; i < max_name_attempts && raw < 0; ++i) {
            temp_name = hidden_name();
            raw = ::openat(dir, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (raw < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    fd_guard file(raw);
    if (file.get() < 0) {
        temp_name.clear();
        return store_result::write_failed;
    }
    if (content.copy_to(file.get())) {
        if (!temp_name.empty()) {
            ::unlinkat(dir, temp_name.c_str(), 0);
        }
        temp_name.clear();
        return store_result::write_failed;
    }
    if (temp_name.empty()) {
        for (int i = 0; i < max_name_attempts && temp_name.empty(); ++i) {
            std::string name = hidden_name();
            if (link_unnamed(file.get(), dir, name)) {
                temp_name = std::move(name);
            } else if (errno != EEXIST) {
                return store_result::write_failed;
            }
        }
        if (temp_name.empty()) {
            return store_result::write_failed;
        }
    }
    return store_result::stored;
}

} // namespace

store_result store_publication(std::string_view root, std::string_view host,
                               std::string_view file_name, const web::form::file_part& content)
{
    std::string directory(root);
    make_directory(directory);
    if (!host.empty() && !has_nul(host)) {
        directory += "/";
        directory += host;
        make_directory(directory);
    }
    if (has_nul(host)) {
        return store_result::no_directory;
    }
    // Names the file system cannot hold as a plain file are refused before any byte is written.
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('\\') != std::string_view::npos || has_nul(file_name) ||
        file_name.size() > NAME_MAX) {
        return store_result::bad_name;
    }
    const std::string target(file_name);

    fd_guard dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return store_result::no_directory;
    }

    struct stat st {};

    if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        return store_result::bad_name;
    }

    // The spill file itself when it holds just this content; else a copy.
    std::string temp_name = link_spill_file(content, dir.get());
    if (temp_name.empty()) {
        if (store_result r = write_copy(content, dir.get(), temp_name); r != store_result::stored) {
            return r;
        }
    }
    auto discard = [&] { ::unlinkat(dir.get(), temp_name.c_str(), 0); };
    // rename() replaces the target in one step; over a directory it fails and changes nothing.
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), target.c_str()) != 0) {
        int err = errno;
        discard();
        return err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EBUSY ||
                       err == ENAMETOOLONG
                   ? store_result::bad_name
                   : store_result::write_failed;
    }
    return store_result::stored;
}

} // namespace publishing
