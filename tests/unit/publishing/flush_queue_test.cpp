#include "publishing/flush_queue.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using publishing::flush_queue;
using namespace std::chrono_literals;

// Many threads "rename" (take the next stamp) and then wait for a flush. What a flush covers is
// the newest stamp taken when it began; a caller may go on only once a flush that covers its own
// stamp has ended. Flushes are shared: far fewer than callers.
TEST(FlushQueue, EveryCallerWaitsForAFlushBegunAfterItAndFlushesAreShared)
{
    flush_queue queue;
    std::atomic<int> stamps{0};
    std::atomic<int> durable{0}; // what the last flush that ended covers
    std::atomic<int> flushes{0};
    std::atomic<int> uncovered{0};
    std::atomic<bool> overlapping{false};
    std::atomic<bool> running{false};
    auto flush = [&] {
        overlapping = overlapping || running.exchange(true);
        const int covers = stamps.load();
        ++flushes;
        std::this_thread::sleep_for(1ms);
        durable = covers;
        running = false;
        return true;
    };
    constexpr int threads = 12;
    constexpr int calls = 40;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                const int mine = ++stamps;
                EXPECT_TRUE(queue.flush_after(flush));
                if (durable.load() < mine) {
                    ++uncovered;
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(uncovered, 0) << "a receipt before the flush that covers it";
    EXPECT_FALSE(overlapping) << "one flush at a time";
    EXPECT_LT(flushes, threads * calls / 2);
}

// A caller that comes while a flush runs waits for the next one. When that one fails, it fails
// every caller that waited on it; the callers after them try again.
TEST(FlushQueue, AFailedFlushFailsEveryCallerThatWaitedOnIt)
{
    flush_queue queue;
    std::atomic<int> flushes{0};
    std::atomic<bool> release{false};
    auto flush = [&] {
        const int n = ++flushes;
        while (n == 1 && !release) {
            std::this_thread::sleep_for(1ms);
        }
        return n != 2; // the second flush fails
    };
    std::thread first([&] { EXPECT_TRUE(queue.flush_after(flush)); });
    while (flushes == 0) {
        std::this_thread::sleep_for(1ms);
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] { failed += queue.flush_after(flush) ? 0 : 1; });
    }
    std::this_thread::sleep_for(50ms); // the waiters are in, behind the running flush
    EXPECT_EQ(flushes, 1);
    release = true;
    first.join();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(flushes, 2) << "one flush for the three waiters";
    EXPECT_EQ(failed, 3);
    EXPECT_TRUE(queue.flush_after(flush));
    EXPECT_EQ(flushes, 3);
}

} // namespace
