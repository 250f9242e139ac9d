#include "web/form/memory_arena.hpp"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace web::form {

namespace {

constexpr std::size_t huge_page = 2 * 1024 * 1024;

} // namespace

memory_arena::memory_arena(std::size_t capacity)
    : data_(nullptr), capacity_(capacity == 0 ? 1 : capacity)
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
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

memory_arena::~memory_arena()
{
    ::munmap(data_, capacity_);
}

} // namespace web::form
