#include "support/fuse_mount.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_support {

bindfs_mount::bindfs_mount(const std::filesystem::path& source, const std::filesystem::path& target)
    : target_(target)
{
    struct stat before {};

    if (::stat(target.c_str(), &before) != 0) {
        error_ = "no mount point " + target.string();
        return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid_ == 0) {
        // bindfs ends with the test, whatever becomes of the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(), target.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat now {};

        if (::stat(target.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            mounted_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                         ? "bindfs is not installed (scripts/install-deps.sh installs it)"
                         : "bindfs could not mount (no FUSE here?)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "bindfs did not mount in time";
}

bindfs_mount::~bindfs_mount()
{
    if (mounted_) {
        ::umount2(target_.c_str(), MNT_DETACH);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

powercut_mount::powercut_mount(const options& how) : target_(how.target)
{
    if (how.program.empty()) {
        error_ = "the power-cut file system was not built (libfuse3-dev missing; "
                 "scripts/install-deps.sh installs it)";
        return;
    }
    child_options o;
    o.argv = {how.program.string(), how.target.string()};
    if (!how.load.empty()) {
        o.argv.insert(o.argv.end(), {"--load", how.load.string()});
    }
    if (!how.save.empty()) {
        o.argv.insert(o.argv.end(), {"--save", how.save.string()});
    }
    if (how.slow_root_flush_ms > 0) {
        o.argv.insert(o.argv.end(), {"--slow-root-flush", std::to_string(how.slow_root_flush_ms)});
    }
    process_ = std::make_unique<child_process>(o);
    if (next_line(20000) != "mounted") {
        error_ = "the power-cut file system could not mount (no FUSE here?): " +
                 process_->read_err(4096, 100);
        return;
    }
    mounted_ = true;
}

powercut_mount::~powercut_mount()
{
    if (mounted_) {
        ::umount2(target_.c_str(), MNT_DETACH);
    }
    process_.reset();
}

std::string powercut_mount::next_line(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto newline = out_.find('\n');
    while (newline == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        const std::string more = process_->read_out(1, static_cast<int>(left.count()));
        if (more.empty()) {
            return {};
        }
        out_ += more;
        newline = out_.find('\n');
    }
    std::string line = out_.substr(0, newline);
    out_.erase(0, newline + 1);
    return line;
}

bool powercut_mount::slow_flush_started(int ms)
{
    return next_line(ms) == "slow flush";
}

bool powercut_mount::slow_root_flushes()
{
    return process_->signal(SIGUSR2) && next_line(20000) == "slow";
}

bool powercut_mount::cut()
{
    if (!process_->signal(SIGUSR1)) {
        return false;
    }
    for (std::string line = next_line(20000); !line.empty(); line = next_line(20000)) {
        if (line == "cut") {
            return true;
        }
    }
    return false;
}

} // namespace test_support
