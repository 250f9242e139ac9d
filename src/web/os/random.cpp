#include "web/os/random.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace web::os {

namespace {

// The next word of the sequence used without the kernel's source: the clock and the process id,
// a counter so that two calls within one clock tick differ, through splitmix64's finaliser (a
// bijection, so distinct inputs stay distinct).
std::uint64_t fallback_word() noexcept
{
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t z = (static_cast<std::uint64_t>(now.tv_sec) * 1000000007ULL) ^
                      static_cast<std::uint64_t>(now.tv_nsec) ^
                      (static_cast<std::uint64_t>(::getpid()) << 40);
    z += ++counter * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

void random_bytes(std::span<std::byte> out) noexcept
{
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n > 0) {
            out = out.subspan(static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    while (!out.empty()) {
        const std::uint64_t word = fallback_word();
        const std::size_t n = std::min(out.size(), sizeof word);
        std::memcpy(out.data(), &word, n);
        out = out.subspan(n);
    }
}

} // namespace web::os
