#include "support/namespaces.hpp"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno) +
           (::geteuid() != 0 ? " (tests that need their own namespace run as root)" : "");
}

} // namespace

std::string enter_private_network()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return failure("unshare(CLONE_NEWNET)");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failure("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    std::string why = up ? "" : failure("bringing loopback up");
    ::close(fd);
    return why;
}

std::string enter_private_mounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return failure("unshare(CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("making mounts private");
    }
    return "";
}

} // namespace test_support
