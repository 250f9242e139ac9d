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
        EXPECT_FALSE(b.resize(41)) << "one byte over the ceiling";
        EXPECT_EQ(b.size(), 0);
        EXPECT_TRUE(b.resize(40));
        EXPECT_EQ(pool.in_use(), 100);
        EXPECT_TRUE(a.resize(10)); // shrinking always works
        EXPECT_TRUE(b.resize(90));
    }
    EXPECT_EQ(pool.in_use(), 0);
}

TEST(MemoryPool, ConcurrentTakersNeverCrossIt)
{
    memory_pool pool(1000);
    std::vector<std::thread> threads;
    std::atomic<bool> crossed{false};
    for (int t = 0; t < 4; ++t) {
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
