#include "web/form/memory_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace web::form {

namespace {

constexpr std::size_t huge_page = std::size_t{2} * 1024 * 1024;
constexpr std::size_t page = 4096;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) noexcept
{
    return (n + unit - 1) / unit * unit;
}

} // namespace

memory_arena::memory_arena(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity)
{
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(p);
    // Huge pages from the second one on: a small form touches a few small pages only, a large
    // one takes far fewer faults. A hint; without it pages are small.
    auto first = reinterpret_cast<std::uintptr_t>(data_) + huge_page;
    first = (first + huge_page - 1) & ~(huge_page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data_) + capacity_) & ~(huge_page - 1);
    if (first < end) {
        huge_begin_ = first - reinterpret_cast<std::uintptr_t>(data_);
        (void)::madvise(data_ + huge_begin_, end - first, MADV_HUGEPAGE);
        huge_end_ = end - reinterpret_cast<std::uintptr_t>(data_);
    }
}

std::size_t memory_arena::resident_bound(std::size_t extent) const noexcept
{
    extent = std::min(extent, capacity_);
    if (extent <= huge_begin_ || huge_begin_ == huge_end_) {
        return round_up(extent, page);
    }
    std::size_t bound =
        huge_begin_ + std::min(round_up(extent - huge_begin_, huge_page), huge_end_ - huge_begin_);
    if (extent > huge_end_) {
        bound += round_up(extent - huge_end_, page);
    }
    return bound;
}

void memory_arena::release(std::size_t from, std::size_t to) noexcept
{
    from = round_up(from, page);
    // Up to the end of the huge page that holds the last byte: nothing after `to` was written.
    if (to > huge_begin_ && to < huge_end_) {
        to = huge_begin_ + round_up(to - huge_begin_, huge_page);
    }
    to = std::min(round_up(to, page), capacity_);
    if (from < to) {
        (void)::madvise(data_ + from, to - from, MADV_DONTNEED);
    }
}

memory_arena::~memory_arena()
{
    ::munmap(data_, capacity_);
}

} // namespace web::form
