#pragma once

// The ceiling on form memory that all requests together hold: file contents, text values and
// part headers. Each request may keep up to its budgets in memory, and requests run at the same
// time with no limit on their number: without a shared ceiling a few hundred concurrent uploads
// could take the machine's memory. A request takes a share of the pool as what it holds grows;
// when the pool cannot give more, a content or a text value goes to its spill file instead, and a
// long part header is refused.
//
// While bodies are read the pool gives at most its ceiling less a reserve. Only text values that
// went to the spill file, read back once their body is complete, may take from the reserve: such
// a request has nothing left to spill, and it must not wait on requests whose clients stopped
// sending halfway while holding their shares.

#include <atomic>
#include <cstdint>

namespace web::form {

/// The process-wide ceiling: far above one request's 42 MiB of budgets, so that a request alone
/// never notices it.
inline constexpr std::int64_t form_memory_ceiling = std::int64_t{256} * 1024 * 1024;

/// The part of the process-wide ceiling kept for text values read back from spill files: more
/// than the values of one form can hold.
inline constexpr std::int64_t form_memory_reserve = std::int64_t{64} * 1024 * 1024;

class memory_pool {
public:
    /// A pool of `ceiling` bytes, `reserve` of them kept for take_reserved().
    explicit memory_pool(std::int64_t ceiling, std::int64_t reserve = 0) noexcept
        : ceiling_(ceiling), reserve_(reserve)
    {
    }

    memory_pool(const memory_pool&) = delete;
    memory_pool& operator=(const memory_pool&) = delete;

    /// The pool every form of the process shares: form_memory_ceiling bytes, form_memory_reserve
    /// of them reserved.
    [[nodiscard]] static memory_pool& process() noexcept;

    /// Takes `bytes` when that keeps the pool within its ceiling less the reserve; false (nothing
    /// taken) when not.
    [[nodiscard]] bool take(std::int64_t bytes) noexcept
    {
        return take_within(bytes, ceiling_ - reserve_);
    }

    /// Takes `bytes` when that keeps the pool within its whole ceiling.
    [[nodiscard]] bool take_reserved(std::int64_t bytes) noexcept
    {
        return take_within(bytes, ceiling_);
    }

    /// Takes `bytes` whatever the pool holds: memory a holder may always keep.
    void take_anyway(std::int64_t bytes) noexcept
    {
        in_use_.fetch_add(bytes, std::memory_order_relaxed);
    }

    /// Gives back `bytes` taken earlier.
    void give(std::int64_t bytes) noexcept;

    /// Bytes taken now.
    [[nodiscard]] std::int64_t in_use() const noexcept
    {
        return in_use_.load(std::memory_order_relaxed);
    }

    [[nodiscard]] std::int64_t ceiling() const noexcept { return ceiling_; }

    [[nodiscard]] std::int64_t reserve() const noexcept { return reserve_; }

private:
    bool take_within(std::int64_t bytes, std::int64_t limit) noexcept;

    const std::int64_t ceiling_;
    const std::int64_t reserve_;
    std::atomic<std::int64_t> in_use_{0};
};

/// One holder's share of a pool, given back when the share is destroyed.
class memory_share {
public:
    /// A share that may always grow to `floor` bytes, whatever the pool holds: what a request
    /// needs for ordinary forms never depends on what others hold.
    explicit memory_share(memory_pool& pool, std::int64_t floor = 0) noexcept
        : pool_(pool), floor_(floor)
    {
    }

    ~memory_share() { pool_.give(held_); }

    memory_share(const memory_share&) = delete;
    memory_share& operator=(const memory_share&) = delete;

    /// Makes the share `bytes` large: shrinking always works, growing only within the floor or
    /// while the pool has room outside its reserve (false, and the share unchanged, when not).
    [[nodiscard]] bool resize(std::int64_t bytes) noexcept { return resize(bytes, false); }

    /// Like resize(), the pool's reserve included.
    [[nodiscard]] bool resize_from_reserve(std::int64_t bytes) noexcept
    {
        return resize(bytes, true);
    }

    [[nodiscard]] std::int64_t size() const noexcept { return held_; }

private:
    bool resize(std::int64_t bytes, bool reserve) noexcept;

    memory_pool& pool_;
    const std::int64_t floor_;
    std::int64_t held_ = 0;
};

} // namespace web::form
