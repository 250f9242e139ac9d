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

} // namespace test_support
