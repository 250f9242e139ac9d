#include "web/form/memory_arena.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using web::form::memory_arena;

constexpr std::size_t mib = 1024 * 1024;

TEST(MemoryArena, ResidentBoundCoversWholePages)
{
    memory_arena arena(32 * mib);
    std::size_t last = 0;
    for (std::size_t extent : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097},
                               3 * mib + 1, 17 * mib, 32 * mib}) {
        SCOPED_TRACE(extent);
        const std::size_t bound = arena.resident_bound(extent);
        EXPECT_GE(bound, extent);
        EXPECT_EQ(bound % 4096, 0U);
        EXPECT_LE(bound, extent + 2 * mib) << "at most one huge page more";
        EXPECT_LE(bound, 32 * mib);
        EXPECT_GE(bound, last);
        last = bound;
    }
    EXPECT_EQ(arena.resident_bound(0), 0U);
}

TEST(MemoryArena, ReleaseKeepsTheBytesBefore)
{
    memory_arena arena(8 * mib);
    std::memset(arena.data(), 'x', 6 * mib);
    const std::size_t from = mib + 100;
    arena.release(from, 6 * mib);
    // The page that `from` shares with earlier bytes keeps them; whole pages after it read as 0.
    EXPECT_EQ(arena.data()[from - 1], 'x');
    EXPECT_EQ(arena.data()[mib + 4096], '\0');
    EXPECT_EQ(arena.data()[6 * mib - 1], '\0');
    std::memset(arena.data() + from, 'y', 10); // usable again
    EXPECT_EQ(arena.data()[from + 9], 'y');
}

} // namespace
