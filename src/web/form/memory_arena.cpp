#include "web/form/memory_arena.hpp"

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
    if (capacity_ >= huge_page) {
        (void)::madvise(p, capacity_, MADV_HUGEPAGE); // a hint; without it pages are small
    }
    data_ = static_cast<char*>(p);
}

memory_arena::~memory_arena()
{
    ::munmap(data_, capacity_);
}

} // namespace web::form
