#include "publishing/store.hpp"

#include "publishing/flush_queue.hpp"
#include "publishing/work_directory.hpp"
#include "web/os/file_mode.hpp"
#include "web/os/path_element.hpp"
#include "web/os/unique_fd.hpp"
#include "web/server/open_file_cache.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace publishing {

namespace {

using web::os::unique_fd;

// Flushes what `fd` holds (a file's data, a directory's entries) to stable storage. A file
// system that cannot flush that kind of file says so with EINVAL: there is nothing to wait for.
bool flush(int fd, bool data_only) noexcept
{
    const int r = data_only ? ::fdatasync(fd) : ::fsync(fd);
    return r == 0 || errno == EINVAL;
}

// The directory that holds `path`'s last element.
std::string parent_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates `path` with mode 0777 unless it exists; the result is ignored on purpose (a failure
// shows when the directory is opened). Its name in its parent is flushed before a receipt for a
// file in it goes out (named_durably).
void make_directory(const std::string& path)
{
    (void)::mkdir(path.c_str(), 0777);
}

// A directory, told apart from one made later under the same name.
using directory_id = std::pair<dev_t, ino_t>;

// Directories whose names in their parents this process has flushed, or is flushing: once per
// directory, whoever made it. A request that finds a directory made by another (whose flush may
// not have ended, or never will: the process died first) must not send its receipt before that
// name is on stable storage, or a power cut could take the directory, and the stored file with
// it. Requests that come while the flush runs wait for it to end. Bounded: past the bound, the
// directories flushed are forgotten, and flushed again when next used.
constexpr std::size_t max_named_directories = 4096;
std::mutex named_mutex;
std::map<directory_id, std::shared_future<bool>> named_directories; // guarded by named_mutex

// True once the name of the directory `path` (whose status is `st`) is on stable storage in its
// parent.
bool named_durably(const std::string& path, const struct stat& st)
{
    const directory_id id{st.st_dev, st.st_ino};
    std::unique_lock<std::mutex> lock(named_mutex);
    if (const auto it = named_directories.find(id); it != named_directories.end()) {
        const std::shared_future<bool> other = it->second;
        lock.unlock();
        return other.get();
    }
    if (named_directories.size() >= max_named_directories) {
        std::erase_if(named_directories, [](const auto& entry) {
            return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
    std::promise<bool> flushed;
    named_directories.emplace(id, flushed.get_future().share());
    lock.unlock();

    const unique_fd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool ok = parent.get() >= 0 && flush(parent.get(), false);
    if (!ok) {
        // The next request tries again.
        lock.lock();
        named_directories.erase(id);
        lock.unlock();
    }
    flushed.set_value(ok);
    return ok;
}

// True once the names of the uploads root `root` and of the host directory `directory` in it
// (whose status is `dir`) are on stable storage, so that what is stored there survives a power cut.
bool directories_durable(const std::string& root, const std::string& directory,
                         const struct stat& dir)
{
    struct stat st {};

    if (!named_durably(directory, dir)) {
        return false;
    }
    return directory == root || (::stat(root.c_str(), &st) == 0 && named_durably(root, st));
}

// The flush queues of the directories that publications are being renamed into, each there while
// someone uses it.
struct used_queue {
    flush_queue queue;
    int users = 0;
};

std::mutex queues_mutex;
std::map<directory_id, used_queue> flush_queues; // guarded by queues_mutex

// Has `outcome` told whether a flush of the directory `dir` (whose status is `st`) that began
// after this call has put its entries on stable storage. Publications renamed into one directory
// together share the flush (flush_queue); this thread may run it, for them too.
void flush_after_rename(int dir, const struct stat& st, std::shared_ptr<pending_outcome> outcome)
{
    const directory_id id{st.st_dev, st.st_ino};
    used_queue* used = nullptr;
    {
        const std::lock_guard<std::mutex> lock(queues_mutex);
        used = &flush_queues[id];
        ++used->users;
    }
    used->queue.flush_after([dir] { return flush(dir, false); },
                            [outcome = std::move(outcome)](bool ok) { outcome->set(ok); });
    const std::lock_guard<std::mutex> lock(queues_mutex);
    if (--used->users == 0) {
        flush_queues.erase(id);
    }
}

// Set once linking a descriptor itself (AT_EMPTY_PATH) has been refused to this process (older
// kernels allow it with a capability only) and its name in /proc served instead.
std::atomic<bool> link_through_proc{false};

// Gives the file `fd` (unnamed, or named elsewhere) the name `name` in `dir`.
bool link_to(int fd, int dir, const std::string& name)
{
    if (!link_through_proc.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno == EEXIST || errno == EXDEV) {
            return false;
        }
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    link_through_proc.store(true, std::memory_order_relaxed);
    return true;
}

// Gives `content`'s spill file itself the name `name` in the working directory `work` when the
// spill file holds exactly that content and lies on the same file system: no byte is copied. The
// spill file is complete (parsing is over) and nothing writes to it again; its own name goes with
// the request, which removes that name only. False (nothing changed) to copy instead.
bool link_spill_file(const web::form::file_part& content, int work, const std::string& name)
{
    const web::form::content_in_spill_file* spilled = content.in_spill_file();
    if (spilled == nullptr || spilled->offset != 0 || spilled->file->fd() < 0) {
        return false;
    }
    const int fd = spilled->file->fd();

    struct stat st {};

    // One link only: a spill file already stored elsewhere is not shared by a second name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) != content.size) {
        return false;
    }
    const std::optional<mode_t> mode = web::os::new_file_mode();
    if (!mode || !link_to(fd, work, name)) {
        return false; // EXDEV: another file system
    }
    if (::fchmod(fd, *mode) != 0 || !flush(fd, true)) {
        ::unlinkat(work, name.c_str(), 0);
        return false;
    }
    return true;
}

// Copies `content` to a new file named `name` in the working directory `work`, flushed to
// stable storage. The file has no name while it is written where the file system allows.
bool write_copy(const web::form::file_part& content, int work, const std::string& name)
{
    bool unnamed = true;
    int raw = ::openat(work, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        unnamed = false;
        raw =
            ::openat(work, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    }
    unique_fd file(raw);
    if (file.get() < 0) {
        return false;
    }
    if (content.copy_to(file.get()) || !flush(file.get(), true) ||
        (unnamed && !link_to(file.get(), work, name))) {
        if (!unnamed) {
            ::unlinkat(work, name.c_str(), 0);
        }
        return false;
    }
    return true;
}

// Opens the host directory `directory` below the uploads root `root`, creating the two when
// missing. Opened first: a directory that exists, the usual case, costs no mkdir, which would
// lock its parent for writing only to fail.
unique_fd open_host_directory(const std::string& root, const std::string& directory)
{
    unique_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 && errno == ENOENT) {
        make_directory(root);
        if (directory != root) {
            make_directory(directory);
        }
        dir = unique_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return dir;
}

} // namespace

started_publication start_publication(std::string_view root, std::string_view host,
                                      std::string_view file_name,
                                      const web::form::file_part& content)
{
    const std::string root_path(root);
    if (web::os::unsafe_path_element(host)) {
        make_directory(root_path);
        return {store_result::no_directory, nullptr};
    }
    std::string directory = root_path;
    if (!host.empty()) {
        directory += "/";
        directory += host;
    }
    const unique_fd dir = open_host_directory(root_path, directory);
    // Names the file system cannot hold as a plain file are refused before any byte is written.
    if (file_name.empty() || web::os::is_dot_element(file_name) ||
        web::os::unsafe_path_element(file_name) || file_name.size() > NAME_MAX) {
        return {store_result::bad_name, nullptr};
    }
    if (dir.get() < 0) {
        return {store_result::no_directory, nullptr};
    }

    struct stat dir_st {};

    if (::fstat(dir.get(), &dir_st) != 0 || !directories_durable(root_path, directory, dir_st)) {
        return {store_result::write_failed, nullptr};
    }
    const std::string target(file_name);

    struct stat st {};

    if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        return {store_result::bad_name, nullptr};
    }

    // Until the rename, the new content's only name is in the working directory, where no
    // reader looks and from where a crash's leftovers are removed at the next start. A host
    // directory on another mount of the same file system (a bind mount) only shows at the
    // rename: then once more from the working directory inside the tree.
    for (const bool inside : {false, true}) {
        const auto work = work_directory::open(root_path, dir_st.st_dev, inside);
        const auto temp = work ? work->new_name() : std::nullopt;
        if (!temp) {
            return {store_result::write_failed, nullptr};
        }
        // The spill file itself when it holds just this content; else a copy. Either way its
        // data is on stable storage before it takes the target's name.
        if (!link_spill_file(content, work->fd(), temp->name) &&
            !write_copy(content, work->fd(), temp->name)) {
            return {store_result::write_failed, nullptr};
        }
        // rename() replaces the target in one step; over a directory it fails and changes
        // nothing.
        if (::renameat(work->fd(), temp->name.c_str(), dir.get(), target.c_str()) == 0) {
            // Files the loops opened by that name before are not served again.
            web::server::open_file_cache::file_renamed();
            break;
        }
        const int err = errno;
        ::unlinkat(work->fd(), temp->name.c_str(), 0);
        if (err == EXDEV && !inside) {
            continue;
        }
        const bool bad_name = err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EBUSY ||
                              err == ENAMETOOLONG;
        return {bad_name ? store_result::bad_name : store_result::write_failed, nullptr};
    }
    // The new name itself on stable storage before anyone is told. Should that fail, the new
    // content is in place but may not outlive a power cut: the client is not told it was stored.
    auto durable = std::make_shared<pending_outcome>();
    flush_after_rename(dir.get(), dir_st, durable);
    return {store_result::stored, std::move(durable)};
}

store_result store_publication(std::string_view root, std::string_view host,
                               std::string_view file_name, const web::form::file_part& content)
{
    const started_publication started = start_publication(root, host, file_name, content);
    if (started.result != store_result::stored) {
        return started.result;
    }
    return started.durable->wait() ? store_result::stored : store_result::write_failed;
}

} // namespace publishing
