// A file system for tests that remembers what a power cut would leave: for each file, its data as
// of its last completed flush (fsync or fdatasync), and for each directory, its entries as of its
// last completed flush (fsync of the directory itself). Everything else lives in memory only, as
// it would in a page cache. On SIGUSR1 the power goes: every later operation fails with EIO, the
// flushed state is written out as a plain tree, and "cut" is printed. Mounted again over that
// tree, the file system shows what survived, all of it flushed.
//
//   powercut_fs MOUNTPOINT [--load DIR] [--save DIR] [--slow-root-flush MS]
//
//   --load DIR             start with a copy of DIR (all of it flushed)
//   --save DIR             where the cut writes what survived (an empty directory)
//   --slow-root-flush MS   once SIGUSR2 came ("slow" is printed then), a flush of the top
//                          directory takes MS milliseconds longer, its start announced with
//                          "slow flush" (a slow disk, made to order)
//
// "mounted" is printed once the mount is in place. Root only (it mounts directly).

#define FUSE_USE_VERSION 314

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <fuse_lowlevel.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct node {
    fuse_ino_t ino = 0;
    mode_t mode = 0; // type and permissions
    nlink_t links = 0;
    timespec mtime{};
    std::uint64_t version = 0;         // counts changes
    std::uint64_t durable_version = 0; // the version the last completed flush saw
    std::string data;                  // a file's bytes
    std::string durable_data;
    std::map<std::string, fuse_ino_t> entries; // a directory's names
    std::map<std::string, fuse_ino_t> durable_entries;

    [[nodiscard]] bool is_dir() const noexcept { return S_ISDIR(mode); }
};

// One lock over the whole tree: the tests' loads are small, and a flush sees a consistent state.
std::mutex tree_mutex;
std::map<fuse_ino_t, std::unique_ptr<node>> nodes; // guarded by tree_mutex; never freed
fuse_ino_t next_ino = FUSE_ROOT_ID;                // guarded by tree_mutex
bool frozen = false;                               // guarded by tree_mutex

int slow_root_flush_ms = 0;
bool slow = false; // guarded by tree_mutex
fs::path save_dir;
std::array<int, 2> control_pipe = {-1, -1}; // the signals' commands: 'c' cut, 's' slow

timespec now()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

node& new_node(mode_t mode)
{
    auto n = std::make_unique<node>();
    n->ino = next_ino++;
    n->mode = mode;
    n->mtime = now();
    node& ref = *n;
    nodes.emplace(ref.ino, std::move(n));
    return ref;
}

node* find(fuse_ino_t ino)
{
    const auto it = nodes.find(ino);
    return it == nodes.end() ? nullptr : it->second.get();
}

void changed(node& n)
{
    ++n.version;
    n.mtime = now();
}

struct stat attributes(const node& n)
{
    struct stat st {};

    st.st_ino = n.ino;
    st.st_mode = n.mode;
    st.st_nlink = n.is_dir() ? 2 : n.links;
    st.st_size = static_cast<off_t>(n.is_dir() ? 4096 : n.data.size());
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = st.st_ctim = st.st_atim = n.mtime;
    return st;
}

fuse_entry_param entry_of(const node& n)
{
    fuse_entry_param e{};
    e.ino = n.ino;
    e.attr = attributes(n);
    e.attr_timeout = 1.0;
    e.entry_timeout = 1.0;
    return e;
}

// The directory `ino`, or an error number: EIO once the power is gone.
int directory(fuse_ino_t ino, node*& out)
{
    if (frozen) {
        return EIO;
    }
    out = find(ino);
    if (out == nullptr) {
        return ENOENT;
    }
    return out->is_dir() ? 0 : ENOTDIR;
}

int any_node(fuse_ino_t ino, node*& out)
{
    if (frozen) {
        return EIO;
    }
    out = find(ino);
    return out == nullptr ? ENOENT : 0;
}

// Runs `f` on the node `ino` under the tree's lock; else answers `req` with the error that kept it
// from it, and returns false.
template <typename F>
bool with_node(fuse_req_t req, fuse_ino_t ino, F f)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    node* n = nullptr;
    if (const int err = any_node(ino, n); err != 0) {
        fuse_reply_err(req, err);
        return false;
    }
    f(*n);
    return true;
}

// Drops the name `name` from `dir`, which holds it.
void drop_entry(node& dir, const std::string& name)
{
    const auto it = dir.entries.find(name);
    if (node* target = find(it->second); target != nullptr && target->links > 0) {
        --target->links;
    }
    dir.entries.erase(it);
    changed(dir);
}

void add_entry(node& dir, const std::string& name, node& target)
{
    dir.entries[name] = target.ino;
    ++target.links;
    changed(dir);
}

// ---- the operations ----

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    node* dir = nullptr;
    if (const int err = directory(parent, dir); err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    const auto it = dir->entries.find(name);
    if (it == dir->entries.end()) {
        // A negative entry, cached as briefly as a positive one.
        fuse_entry_param e{};
        e.entry_timeout = 1.0;
        fuse_reply_entry(req, &e);
        return;
    }
    const fuse_entry_param e = entry_of(*find(it->second));
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/)
{
    with_node(req, ino, [&](const node& n) {
        const struct stat st = attributes(n);
        fuse_reply_attr(req, &st, 1.0);
    });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                fuse_file_info* /*fi*/)
{
    with_node(req, ino, [&](node& n) {
        if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
            n.mode = (n.mode & S_IFMT) | (attr->st_mode & 07777);
        }
        if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && !n.is_dir()) {
            n.data.resize(static_cast<std::size_t>(attr->st_size));
            changed(n);
        }
        const struct stat st = attributes(n);
        fuse_reply_attr(req, &st, 1.0);
    });
}

// A new directory or file `name` in `parent`; fills `e`.
int make(fuse_ino_t parent, const char* name, mode_t mode, fuse_entry_param& e)
{
    node* dir = nullptr;
    if (const int err = directory(parent, dir); err != 0) {
        return err;
    }
    if (std::strlen(name) > NAME_MAX) {
        return ENAMETOOLONG;
    }
    if (dir->entries.contains(name)) {
        return EEXIST;
    }
    node& n = new_node(mode);
    add_entry(*dir, name, n);
    e = entry_of(n);
    return 0;
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    fuse_entry_param e{};
    if (const int err = make(parent, name, S_IFDIR | (mode & 07777), e); err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    fuse_reply_entry(req, &e);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    fuse_entry_param e{};
    if (const int err = make(parent, name, S_IFREG | (mode & 07777), e); err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = e.ino;
    fuse_reply_create(req, &e, fi);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    with_node(req, ino, [&](node& n) {
        if ((fi->flags & O_TRUNC) != 0 && !n.data.empty()) {
            n.data.clear();
            changed(n);
        }
        fi->fh = ino;
        fuse_reply_open(req, fi);
    });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* /*fi*/)
{
    with_node(req, ino, [&](const node& n) {
        const auto from = std::min(static_cast<std::size_t>(off), n.data.size());
        fuse_reply_buf(req, n.data.data() + from, std::min(size, n.data.size() - from));
    });
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info* /*fi*/)
{
    with_node(req, ino, [&](node& n) {
        const auto at = static_cast<std::size_t>(off);
        if (n.data.size() < at + size) {
            n.data.resize(at + size);
        }
        n.data.replace(at, size, buf, size);
        changed(n);
        fuse_reply_write(req, size);
    });
}

// Removes the name `name` from `parent`: a file's (unlink) or an empty directory's (rmdir).
void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory_wanted)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    node* dir = nullptr;
    int err = directory(parent, dir);
    if (err == 0) {
        const auto it = dir->entries.find(name);
        const node* target = it == dir->entries.end() ? nullptr : find(it->second);
        err = target == nullptr                       ? ENOENT
              : target->is_dir() && !directory_wanted ? EISDIR
              : !target->is_dir() && directory_wanted ? ENOTDIR
              : !target->entries.empty()              ? ENOTEMPTY
                                                      : 0;
    }
    if (err == 0) {
        drop_entry(*dir, name);
    }
    fuse_reply_err(req, err);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove(req, parent, name, false);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    remove(req, parent, name, true);
}

// Moves the name `name` of `parent` to `newname` of `newparent`, replacing what that named.
int move_entry(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname)
{
    node* from = nullptr;
    node* to = nullptr;
    if (const int err = directory(parent, from); err != 0) {
        return err;
    }
    if (const int err = directory(newparent, to); err != 0) {
        return err;
    }
    const auto it = from->entries.find(name);
    if (it == from->entries.end()) {
        return ENOENT;
    }
    node& moved = *find(it->second);
    if (const auto old = to->entries.find(newname); old != to->entries.end()) {
        const node& replaced = *find(old->second);
        if (replaced.ino == moved.ino) {
            return 0;
        }
        const int err = replaced.is_dir() && !moved.is_dir()   ? EISDIR
                        : !replaced.is_dir() && moved.is_dir() ? ENOTDIR
                        : !replaced.entries.empty()            ? ENOTEMPTY
                                                               : 0;
        if (err != 0) {
            return err;
        }
        drop_entry(*to, newname);
    }
    add_entry(*to, newname, moved);
    drop_entry(*from, name);
    return 0;
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    fuse_reply_err(req, flags != 0 ? EINVAL : move_entry(parent, name, newparent, newname));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname)
{
    const std::lock_guard<std::mutex> lock(tree_mutex);
    node* dir = nullptr;
    node* n = nullptr;
    int err = directory(newparent, dir);
    if (err == 0) {
        err = any_node(ino, n);
    }
    if (err == 0 && n->is_dir()) {
        err = EPERM;
    }
    if (err == 0 && dir->entries.contains(newname)) {
        err = EEXIST;
    }
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    add_entry(*dir, newname, *n);
    const fuse_entry_param e = entry_of(*n);
    fuse_reply_entry(req, &e);
}

// The flush of a file's data or a directory's entries: what the node holds when it starts is
// what survives a cut once it has completed.
void flush(fuse_req_t req, fuse_ino_t ino)
{
    std::uint64_t version = 0;
    std::string data;
    std::map<std::string, fuse_ino_t> entries;
    bool slow_flush = false;
    if (!with_node(req, ino, [&](const node& n) {
            version = n.version;
            data = n.data;
            entries = n.entries;
            slow_flush = ino == FUSE_ROOT_ID && slow;
        })) {
        return;
    }
    if (slow_flush) {
        std::printf("slow flush\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_root_flush_ms));
    }
    const std::lock_guard<std::mutex> lock(tree_mutex);
    if (frozen) {
        fuse_reply_err(req, EIO);
        return;
    }
    node& n = *find(ino);
    // Flushes that overlap may end in either order: the later state stays.
    if (version >= n.durable_version) {
        n.durable_version = version;
        n.durable_data = std::move(data);
        n.durable_entries = std::move(entries);
    }
    fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int /*datasync*/, fuse_file_info* /*fi*/)
{
    flush(req, ino);
}

// A directory listing is read from a copy made when the directory is opened.
struct listing {
    std::vector<std::pair<std::string, struct stat>> entries;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    auto l = std::make_unique<listing>();
    {
        const std::lock_guard<std::mutex> lock(tree_mutex);
        node* dir = nullptr;
        if (const int err = directory(ino, dir); err != 0) {
            fuse_reply_err(req, err);
            return;
        }
        l->entries.emplace_back(".", attributes(*dir));
        l->entries.emplace_back("..", attributes(*dir));
        for (const auto& [name, child] : dir->entries) {
            l->entries.emplace_back(name, attributes(*find(child)));
        }
    }
    fi->fh = reinterpret_cast<std::uint64_t>(l.release());
    fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* fi)
{
    const auto* l = reinterpret_cast<const listing*>(fi->fh);
    std::string buf(size, '\0');
    std::size_t used = 0;
    for (auto i = static_cast<std::size_t>(off); i < l->entries.size(); ++i) {
        const auto& [name, st] = l->entries[i];
        const std::size_t n = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(),
                                                &st, static_cast<off_t>(i + 1));
        if (n > size - used) {
            break;
        }
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi)
{
    delete reinterpret_cast<listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int /*datasync*/, fuse_file_info* /*fi*/)
{
    flush(req, ino);
}

void op_statfs(fuse_req_t req, fuse_ino_t /*ino*/)
{
    struct statvfs st {};

    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = st.f_bfree = st.f_bavail = 1U << 20;
    st.f_files = st.f_ffree = st.f_favail = 1U << 20;
    st.f_namemax = NAME_MAX;
    fuse_reply_statfs(req, &st);
}

// ---- loading and saving plain trees ----

void load(const fs::path& from, node& dir)
{
    for (const auto& e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename();
        node* n = nullptr;
        if (e.is_directory()) {
            n = &new_node(S_IFDIR | 0755);
            load(e.path(), *n);
        } else {
            n = &new_node(S_IFREG | 0644);
            std::ifstream in(e.path(), std::ios::binary);
            n->data.assign(std::istreambuf_iterator<char>(in), {});
            n->durable_data = n->data;
        }
        dir.entries[name] = n->ino;
        n->links = 1;
    }
    dir.durable_entries = dir.entries;
}

// Writes what survives below `dir` to `to`. A directory that two flushed entries name (moved,
// and both of its parents flushed) is written once.
void save(const node& dir, const fs::path& to, std::set<fuse_ino_t>& seen)
{
    for (const auto& [name, ino] : dir.durable_entries) {
        const node* n = find(ino);
        if (n == nullptr) {
            continue;
        }
        if (n->is_dir()) {
            if (seen.insert(ino).second) {
                fs::create_directory(to / name);
                save(*n, to / name, seen);
            }
            continue;
        }
        std::ofstream out(to / name, std::ios::binary);
        out.write(n->durable_data.data(), static_cast<std::streamsize>(n->durable_data.size()));
    }
}

// Carries out the commands that come as signals (through a pipe, as a signal handler may do
// nothing more): SIGUSR1 cuts the power, SIGUSR2 slows the flushes of the top directory.
void obey_signals()
{
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(control_pipe[0], &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            return;
        }
        const std::lock_guard<std::mutex> lock(tree_mutex);
        if (c == 's') {
            slow = slow_root_flush_ms > 0;
            std::printf("slow\n");
        } else if (!frozen) {
            frozen = true;
            if (!save_dir.empty()) {
                std::set<fuse_ino_t> seen{FUSE_ROOT_ID};
                save(*find(FUSE_ROOT_ID), save_dir, seen);
            }
            std::printf("cut\n");
        }
        std::fflush(stdout);
    }
}

void on_signal(int sig)
{
    const char c = sig == SIGUSR1 ? 'c' : 's';
    [[maybe_unused]] const ssize_t n = ::write(control_pipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s MOUNTPOINT [--load DIR] [--save DIR] "
                     "[--slow-root-flush MS]\n",
                     argv[0]);
        return 2;
    }
    // Ends with the test that started it, whatever becomes of the test: left alive, it would keep
    // the test's mount namespace, and so its own mount, for ever.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        return 1;
    }
    const char* mountpoint = argv[1];
    fs::path load_dir;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--load") {
            load_dir = argv[i + 1];
        } else if (option == "--save") {
            save_dir = argv[i + 1];
        } else if (option == "--slow-root-flush") {
            slow_root_flush_ms = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    node& root = new_node(S_IFDIR | 0755);
    root.links = 1;
    if (!load_dir.empty()) {
        load(load_dir, root);
    }

    if (::pipe2(control_pipe.data(), O_CLOEXEC) != 0) {
        return 1;
    }
    std::thread control(obey_signals);
    control.detach();
    std::signal(SIGUSR1, on_signal);
    std::signal(SIGUSR2, on_signal);

    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.mkdir = op_mkdir;
    ops.create = op_create;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.statfs = op_statfs;

    std::string program = argv[0];
    std::string fsname = "-ofsname=powercut";
    std::vector<char*> fuse_argv = {program.data(), fsname.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (se == nullptr) {
        return 1;
    }
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mountpoint) != 0) {
        fuse_session_destroy(se);
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    const int r = fuse_session_loop_mt(se, nullptr);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return r == 0 ? 0 : 1;
}
