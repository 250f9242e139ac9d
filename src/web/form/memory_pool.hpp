#pragma once

// The ceiling on form content that all requests together hold in memory. Each request may keep
// up to its file-memory budget in memory, and requests run at the same time with no limit on
// their number: without a shared ceiling a few hundred concurrent uploads could take the
// machine's memory. A request takes a share of the pool as its contents grow; when the pool
// cannot give more, its content goes to its spill file instead.

#include <atomic>
#include <cstdint>

namespace web::form {

/// The process-wide ceiling: far above one request's 32 MiB, so that a request alone never
/// notices it.
inline constexpr std::int64_t form_memory_ceiling = std::int64_t{256} * 1024 * 1024;

class memory_pool {
public:
    /// A pool of `ceiling` bytes.
    explicit memory_pool(std::int64_t ceiling) noexcept : ceiling_(ceiling) {}

    memory_pool(const memory_pool&) = delete;
    memory_pool& operator=(const memory_pool&) = delete;

    /// The pool every form of the process shares, of form_memory_ceiling bytes.
    [[nodiscard]] static memory_pool& process() noexcept;

    /// Takes `bytes` when that keeps the pool within its ceiling; false (nothing taken) when not.
    [[nodiscard]] bool take(std::int64_t bytes) noexcept;

    /// Gives back `bytes` taken earlier.
    void give(std::int64_t bytes) noexcept;

    /// Bytes taken now.
    [[nodiscard]] std::int64_t in_use() const noexcept
    {
        return in_use_.load(std::memory_order_relaxed);
    }

    [[nodiscard]] std::int64_t ceiling() const noexcept { return ceiling_; }

private:
    const std::int64_t ceiling_;
    std::atomic<std::int64_t> in_use_{0};
};

/// One holder's share of a pool, given back when the share is destroyed.
class memory_share {
public:
    explicit memory_share(memory_pool& pool) noexcept : pool_(pool) {}

    ~memory_share() { pool_.give(held_); }

    memory_share(const memory_share&) = delete;
    memory_share& operator=(const memory_share&) = delete;

    /// Makes the share `bytes` large: shrinking always works, growing only while the pool has
    /// room (false, and the share unchanged, when it has not).
    [[nodiscard]] bool resize(std::int64_t bytes) noexcept;

    [[nodiscard]] std::int64_t size() const noexcept { return held_; }

private:
    memory_pool& pool_;
    std::int64_t held_ = 0;
};

} // namespace web::form
