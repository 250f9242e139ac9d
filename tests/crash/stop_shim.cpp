// Built for tests only and loaded into the real program with LD_PRELOAD, so that a test can kill
// it at an exact point of storing a publication, and see in what order the store flushes and
// renames. Settings come from the environment:
//   CRASH_STOP_AT=renameat|fdatasync|mkdir  stop the whole process (SIGSTOP) when it makes that
//                                     call (a mkdir: once it has made the directory),
//   CRASH_STOP_SKIP=N                 after letting the first N such calls through;
//   CRASH_STOP_NAME=NAME              counting only the mkdir calls that make a directory NAME;
//   CRASH_TRACE=FILE                  append the name of every fdatasync, fsync and renameat call;
//   CRASH_NO_FLUSH=1                  fsync and fdatasync succeed at once and flush nothing (to
//                                     show that a test of durability can fail);
//   CRASH_SLOW_FSYNC=NAME             an fsync of a directory named NAME returns only
//   CRASH_SLOW_FSYNC_MS=MS            MS milliseconds after its flush has ended, traced as
//                                     "slow fsync" once it has (a disk slow to report the end).

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<long> calls{0};

void trace(const char* what)
{
    const char* file = std::getenv("CRASH_TRACE");
    if (file == nullptr) {
        return;
    }
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%s\n", what);
        (void)!::write(fd, line, static_cast<std::size_t>(n));
        ::close(fd);
    }
}

// Stops here when `what` is the chosen call and enough of them went through. The test sees the
// stop (waitpid with WUNTRACED) and kills the process, or lets it go on with SIGCONT.
void maybe_stop(const char* what, const char* path = nullptr)
{
    const char* at = std::getenv("CRASH_STOP_AT");
    if (at == nullptr || std::strcmp(at, what) != 0) {
        return;
    }
    const char* name = std::getenv("CRASH_STOP_NAME");
    if (name != nullptr && path != nullptr) {
        const char* slash = std::strrchr(path, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0) {
            return;
        }
    }
    const char* skip = std::getenv("CRASH_STOP_SKIP");
    const long n = calls.fetch_add(1);
    if (n == (skip != nullptr ? std::atol(skip) : 0)) {
        std::raise(SIGSTOP);
    }
}

// The milliseconds an fsync of `fd` waits after its flush: CRASH_SLOW_FSYNC_MS when `fd` is a
// directory named CRASH_SLOW_FSYNC, else 0.
long slow_fsync_ms(int fd)
{
    const char* name = std::getenv("CRASH_SLOW_FSYNC");
    const char* ms = std::getenv("CRASH_SLOW_FSYNC_MS");
    if (name == nullptr || ms == nullptr) {
        return 0;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(proc, path, sizeof path - 1);
    if (n <= 0) {
        return 0;
    }
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0 ? std::atol(ms) : 0;
}

bool flushes_off()
{
    const char* off = std::getenv("CRASH_NO_FLUSH");
    return off != nullptr && std::strcmp(off, "1") == 0;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept
{
    using fn = int (*)(int, const char*, int, const char*);
    static const fn real = next<fn>("renameat");
    maybe_stop("renameat");
    trace("renameat");
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int fdatasync(int fd)
{
    using fn = int (*)(int);
    static const fn real = next<fn>("fdatasync");
    maybe_stop("fdatasync");
    trace("fdatasync");
    return flushes_off() ? 0 : real(fd);
}

int fsync(int fd)
{
    using fn = int (*)(int);
    static const fn real = next<fn>("fsync");
    trace("fsync");
    const int r = flushes_off() ? 0 : real(fd);
    if (const long ms = slow_fsync_ms(fd); ms > 0) {
        trace("slow fsync");
        ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
    return r;
}

int mkdir(const char* path, mode_t mode) noexcept
{
    using fn = int (*)(const char*, mode_t);
    static const fn real = next<fn>("mkdir");
    const int r = real(path, mode);
    if (r == 0) {
        maybe_stop("mkdir", path);
    }
    return r;
}

} // extern "C"
