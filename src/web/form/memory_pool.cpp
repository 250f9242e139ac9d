#include "web/form/memory_pool.hpp"

namespace web::form {

memory_pool& memory_pool::process() noexcept
{
    static memory_pool pool(form_memory_ceiling, form_memory_reserve);
    return pool;
}

bool memory_pool::take_within(std::int64_t bytes, std::int64_t limit) noexcept
{
    std::int64_t used = in_use_.load(std::memory_order_relaxed);
    do {
        if (used + bytes > limit) {
            return false;
        }
    } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void memory_pool::give(std::int64_t bytes) noexcept
{
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool memory_share::resize(std::int64_t bytes, bool reserve) noexcept
{
    if (bytes > held_) {
        const std::int64_t more = bytes - held_;
        if (bytes <= floor_) {
            pool_.take_anyway(more);
        } else if (!(reserve ? pool_.take_reserved(more) : pool_.take(more))) {
            return false;
        }
    } else {
        pool_.give(held_ - bytes);
    }
    held_ = bytes;
    return true;
}

} // namespace web::form
