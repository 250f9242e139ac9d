/*
 * Tests memory_arena, a fixed-size byte region made of pages. resident_bound(extent) gives how
 * much of the region may be resident once the first extent bytes are used. release(from, to)
 * returns whole pages to the system while keeping the bytes that share a page with earlier data.
 */
#include "web/form/memory_arena.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using web::form::memory_arena;

// Sizes below are in whole mebibytes so that the page arithmetic in the checks stays readable.
constexpr std::size_t mebibyte = 1024 * 1024;

TEST(MemoryArena, ResidentBoundCoversWholePages)
{
    memory_arena arena(32 * mebibyte);
    std::size_t last = 0;
    // The extents cover empty, one byte, exactly one 4096-byte page, one byte into a second page
    // (4097 must give at least 8192), an odd size past 3 MiB, and the whole arena.
    for (std::size_t extent : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097},
                               3 * mebibyte + 1, 17 * mebibyte, 32 * mebibyte}) {
        SCOPED_TRACE(extent);
        const std::size_t bound = arena.resident_bound(extent);
        EXPECT_GE(bound, extent);
        EXPECT_EQ(bound % 4096, 0U);
        // A bound may round up to a 2 MiB huge page, but never past the arena size checked next.
        EXPECT_LE(bound, extent + 2 * mebibyte) << "at most one huge page more";
        EXPECT_LE(bound, 32 * mebibyte);
        // The bound must grow with the extent, or callers charging memory by it could see it
        // shrink.
        EXPECT_GE(bound, last);
        last = bound;
    }
    EXPECT_EQ(arena.resident_bound(0), 0U);
}

TEST(MemoryArena, ReleaseKeepsTheBytesBefore)
{
    memory_arena arena(8 * mebibyte);
    std::memset(arena.data(), 'x', 6 * mebibyte);
    // 100 bytes into the page that starts at 1 MiB, so that page also holds bytes before from.
    const std::size_t from = mebibyte + 100;
    arena.release(from, 6 * mebibyte);
    // The page that `from` shares with earlier bytes keeps them; whole pages after it read as 0.
    EXPECT_EQ(arena.data()[from - 1], 'x');
    // The first whole page after from starts at 1 MiB + 4096; it was released, so it reads back as
    // zero.
    EXPECT_EQ(arena.data()[mebibyte + 4096], '\0');
    EXPECT_EQ(arena.data()[6 * mebibyte - 1], '\0');
    std::memset(arena.data() + from, 'y', 10); // usable again
    EXPECT_EQ(arena.data()[from + 9], 'y');
}

} // namespace
