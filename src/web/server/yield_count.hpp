#pragma once

// Whether a connection's coroutine let its event loop run since some earlier point.

#include <cstdint>

namespace web::server {

/// The number of times, on this thread, a coroutine waited on the event loop: every wait of a
/// connection's coroutine in this layer (socket readiness, timers, the blocking pool, outcomes
/// reported from other threads) is preceded by note_yield(). While the count has not moved, the
/// loop has not looked at any socket, so a readiness edge of the connection's socket cannot
/// have been taken by the loop while no wait was pending on it.
[[nodiscard]] inline std::uint64_t& yield_count() noexcept
{
    thread_local std::uint64_t count = 0;
    return count;
}

inline void note_yield() noexcept
{
    ++yield_count();
}

} // namespace web::server
