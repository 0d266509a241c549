#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DataCompiler/Concurrency/OrderedPrefetcher.h"
#include "DataCompiler/Concurrency/WorkerPool.h"

namespace {

using DataCompiler::OrderedPrefetcher;
using DataCompiler::WorkerPool;

// The largest value a counter reached, kept as it rises.
void RaiseMaximum(std::atomic<int>& maximum, int value)
{
    int seen = maximum.load();
    while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
    }
}

// A producer runs at most `capacity` tasks ahead: queued and running tasks together never
// exceed it, however many workers wait.
TEST(WorkerPool, BoundedPoolHoldsAtMostItsCapacityOfUnfinishedTasks)
{
    constexpr int kTasks = 60;
    constexpr int kCapacity = 3;
    std::atomic<int> submitted{0};
    std::atomic<int> finished{0};
    std::atomic<int> mostAhead{0};
    {
        WorkerPool pool(5, kCapacity);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(pool.Submit([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                finished.fetch_add(1);
            }));
            RaiseMaximum(mostAhead, submitted.fetch_add(1) + 1 - finished.load());
        }
    }
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_LE(mostAhead.load(), kCapacity);
    EXPECT_GE(mostAhead.load(), 1);
}

// After Close, Submit refuses; Finish still runs what was queued before, and WaitUntilIdle
// returns once the queue has run.
TEST(WorkerPool, ClosedPoolRefusesNewTasksAndFinishesQueuedOnes)
{
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> ran{0};
    WorkerPool pool(1, WorkerPool::kUnbounded);
    ASSERT_TRUE(pool.Submit([&] {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [&] { return open; });
        ran.fetch_add(1);
    }));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));
    }
    pool.Close();
    EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(100); }));
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
    }
    opened.notify_all();
    pool.WaitUntilIdle();
    EXPECT_EQ(ran.load(), 6);
    pool.Finish();
    EXPECT_EQ(ran.load(), 6);
}

// Several consumers taking the next index in turn each get their item's own value, the
// producers never run more than the window ahead of what was taken, and a producer's error
// reaches the consumer of that item only.
TEST(WorkerPool, PrefetcherServesSeveralConsumersInOrderWithinItsWindow)
{
    constexpr std::size_t kItems = 200;
    constexpr std::size_t kWindow = 4;
    constexpr std::size_t kFailing = 37;
    std::atomic<int> taken{0};
    std::atomic<int> mostAhead{0};
    std::atomic<int> started{0};
    OrderedPrefetcher<std::size_t> prefetcher(
        kItems,
        [&](std::size_t i) {
            RaiseMaximum(mostAhead, started.fetch_add(1) + 1 - taken.load());
            if (i == kFailing) {
                throw std::runtime_error("item cannot be made");
            }
            return i * i;
        },
        3, kWindow);
    std::atomic<std::size_t> next{0};
    std::atomic<int> wrong{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            for (std::size_t i = next++; i < kItems; i = next++) {
                try {
                    wrong += prefetcher.Take(i) == i * i ? 0 : 1;
                } catch (const std::runtime_error&) {
                    errors += i == kFailing ? 1 : 100;
                }
                taken.fetch_add(1);
            }
        });
    }
    for (std::thread& consumer : consumers) {
        consumer.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(started.load(), static_cast<int>(kItems));
    EXPECT_LE(mostAhead.load(), static_cast<int>(kWindow) + 3);
}

}  // namespace
