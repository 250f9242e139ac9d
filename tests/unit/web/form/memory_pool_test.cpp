/*
 * Tests memory_pool, a byte ceiling shared by memory_share objects. resize() grows or shrinks one
 * share within the ceiling, and a refused resize leaves the share unchanged. A pool may hold back
 * a reserve that only resize_from_reserve can use, and a share may have a floor it can always
 * reach. Shares give their bytes back when destroyed, and take/give must keep in_use at or below
 * the ceiling under concurrent use.
 */
#include "web/form/memory_pool.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using web::form::memory_pool;
using web::form::memory_share;

TEST(MemoryPool, SharesStayWithinTheCeiling)
{
    memory_pool pool(100);
    {
        memory_share a(pool);
        memory_share b(pool);
        EXPECT_TRUE(a.resize(60));
        // 60 + 41 = 101 is one byte over 100, and b stays at 0 rather than being partly granted.
        EXPECT_FALSE(b.resize(41)) << "one byte over the ceiling";
        EXPECT_EQ(b.size(), 0);
        EXPECT_TRUE(b.resize(40));
        EXPECT_EQ(pool.in_use(), 100);
        // Shrinking a from 60 to 10 frees 50, so b can then grow from 40 to 90: 10 + 90 = 100.
        EXPECT_TRUE(a.resize(10)); // shrinking always works
        EXPECT_TRUE(b.resize(90));
    }
    // The shares went out of scope, so their 100 bytes returned to the pool.
    EXPECT_EQ(pool.in_use(), 0);
}

TEST(MemoryPool, FloorAndReserve)
{
    // A ceiling of 100 with a reserve of 40 leaves 60 for plain resize() calls.
    memory_pool pool(100, 40); // 60 while bodies are read
    memory_share reading(pool);
    memory_share floored(pool, 10);
    memory_share read_back(pool);
    EXPECT_TRUE(reading.resize(60));
    EXPECT_FALSE(reading.resize(61)) << "the reserve is not for it";
    EXPECT_TRUE(floored.resize(10)) << "within its floor whatever the pool holds";
    EXPECT_FALSE(floored.resize(11));
    // 60 for reading plus 10 within floored's floor.
    EXPECT_EQ(pool.in_use(), 70);
    // resize_from_reserve may fill the pool up to its full ceiling: 70 + 30 = 100.
    EXPECT_TRUE(read_back.resize_from_reserve(30));
    EXPECT_FALSE(read_back.resize_from_reserve(31)) << "the whole ceiling, not more";
    EXPECT_TRUE(reading.resize(0));
    // Once reading dropped to 0, floored may grow past its floor of 10 because the pool has room
    // again.
    EXPECT_TRUE(floored.resize(11));
}

TEST(MemoryPool, ConcurrentTakersNeverCrossIt)
{
    memory_pool pool(1000);
    std::vector<std::thread> threads;
    std::atomic<bool> crossed{false};
    for (int t = 0; t < 4; ++t) {
        // Four threads each take and give 7 bytes 20000 times. A read of in_use above the ceiling
        // sets crossed, and the final total must be back at 0.
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (pool.take(7)) {
                    crossed = crossed || pool.in_use() > pool.ceiling();
                    pool.give(7);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(crossed);
    EXPECT_EQ(pool.in_use(), 0);
}

} // namespace
