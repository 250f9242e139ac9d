#include "publishing/flush_queue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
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

// Flushes counted, the first held until released, the second failing when `second_fails`; the
// first runs on a thread of its own from start() on.
struct held_flushes {
    flush_queue queue;
    std::atomic<int> count{0};
    std::atomic<bool> release{false};
    bool second_fails = false;
    std::thread first;

    bool operator()()
    {
        const int n = ++count;
        while (n == 1 && !release) {
            std::this_thread::sleep_for(1ms);
        }
        return !(n == 2 && second_fails);
    }

    std::function<bool()> flush()
    {
        return [this] { return (*this)(); };
    }

    void start()
    {
        first = std::thread([this] { EXPECT_TRUE(queue.flush_after(flush())); });
        while (count == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

// A caller that comes while a flush runs waits for the next one. When that one fails, it fails
// every caller that waited on it; the callers after them try again.
TEST(FlushQueue, AFailedFlushFailsEveryCallerThatWaitedOnIt)
{
    held_flushes flushes;
    flushes.second_fails = true;
    flushes.start();
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] { failed += flushes.queue.flush_after(flushes.flush()) ? 0 : 1; });
    }
    std::this_thread::sleep_for(50ms); // the waiters are in, behind the running flush
    EXPECT_EQ(flushes.count, 1);
    flushes.release = true;
    flushes.first.join();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(flushes.count, 2) << "one flush for the three waiters";
    EXPECT_EQ(failed, 3);
    EXPECT_TRUE(flushes.queue.flush_after(flushes.flush()));
    EXPECT_EQ(flushes.count, 3);
}

// While a flush runs, one caller waits to run the next; everyone else returns at once and is told
// by that caller's thread once the flush that covers it has ended.
TEST(FlushQueue, OnlyTheNextFlushsRunnerWaits)
{
    held_flushes flushes;
    flushes.start();
    std::atomic<bool> runner_back{false};
    std::thread runner([&] {
        EXPECT_TRUE(flushes.queue.flush_after(flushes.flush()));
        runner_back = true;
    });
    // Once the runner is in, behind the running flush, the calls below return at once; before,
    // the first of them would itself wait for a flush that only this thread releases.
    while (!flushes.queue.next_has_runner()) {
        std::this_thread::sleep_for(1ms);
    }
    std::atomic<int> told{0};
    for (int i = 0; i < 4; ++i) {
        flushes.queue.flush_after(flushes.flush(), [&](bool ok) { told += ok ? 1 : 100; });
    }
    EXPECT_EQ(told, 0) << "told before the flush that covers them";
    EXPECT_FALSE(runner_back);
    flushes.release = true;
    flushes.first.join();
    runner.join();
    EXPECT_EQ(told, 4);
    EXPECT_EQ(flushes.count, 2) << "the runner's flush serves the four";
}

} // namespace
