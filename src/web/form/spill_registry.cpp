#include "web/form/spill_registry.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace web::form {

namespace {

enum slot_state : unsigned char {
    free_slot, // no path
    writing,   // claimed: the path is being written or the file created
    published, // the path names a spill file that exists
};

static_assert(std::atomic<unsigned char>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

struct entry {
    int directory;
    std::array<char, spill_registry::max_name + 1> name;
};

// Static storage: a page of entries is touched only once a slot in it is used.
std::array<std::atomic<unsigned char>, spill_registry::slots> states;
std::array<entry, spill_registry::slots> entries;
std::atomic<bool> stop_signalled{false};

// The longest the stop signal waits for a slot that is being written: a creation that hangs
// must not hold the process up.
constexpr long max_wait_ns = 100'000'000;

long elapsed_ns(const timespec& since) noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

void on_stop_signal(int sig)
{
    const int saved_errno = errno;
    spill_registry::remove_all();
    // The handler was installed with SA_RESETHAND: the default action is back, and the signal,
    // blocked while this handler runs, takes it as soon as the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
}

} // namespace

namespace spill_registry {

int claim(int directory, std::string_view name) noexcept
{
    if (name.size() > max_name) {
        return -1;
    }
    // The lowest free slot: the entries that are ever written stay as few pages as the most
    // spill files that existed at once.
    for (std::size_t slot = 0; slot < slots; ++slot) {
        unsigned char expected = free_slot;
        if (states[slot].load(std::memory_order_relaxed) != free_slot ||
            !states[slot].compare_exchange_strong(expected, writing)) {
            continue;
        }
        // Claimed before the look at `stop_signalled`: a stop signal that came earlier is seen
        // here, and one that comes later waits for this slot.
        if (stop_signalled.load()) {
            states[slot].store(free_slot);
            return stopping;
        }
        entries[slot].directory = directory;
        std::memcpy(entries[slot].name.data(), name.data(), name.size());
        entries[slot].name[name.size()] = '\0';
        return static_cast<int>(slot);
    }
    return -1;
}

void publish(int slot) noexcept
{
    states[slot].store(published, std::memory_order_release);
}

void release(int slot) noexcept
{
    states[slot].store(free_slot, std::memory_order_release);
}

void remove_all() noexcept
{
    stop_signalled.store(true);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (std::size_t slot = 0; slot < slots; ++slot) {
        unsigned char state = states[slot].load();
        while (state == writing && elapsed_ns(start) < max_wait_ns) {
            state = states[slot].load();
        }
        // A published entry stays as it is while this runs: its owner may free the slot, but no
        // one can claim it again once `stop_signalled` is set. An owner that has just removed
        // its file and closed the directory leaves a descriptor that names nothing or another
        // directory, where a file of this random name is another spill file at most.
        if (state == published) {
            ::unlinkat(entries[slot].directory, entries[slot].name.data(), 0);
        }
    }
}

} // namespace spill_registry

void remove_spill_files_on_stop()
{
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old {};

        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue; // started with the signal ignored (nohup, a background job): keep it so
        }

        struct sigaction action {};

        action.sa_handler = on_stop_signal;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        ::sigaction(sig, &action, nullptr);
    }
}

} // namespace web::form
