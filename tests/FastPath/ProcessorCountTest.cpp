#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "Platform/Platform.h"

namespace {

// The pipelines size their thread counts by the processors the process may use: a thread
// pinned to one processor (as under `taskset -c 0`) sees one, not the machine's count.
TEST(ProcessorCount, FollowsTheAffinityMask)
{
    EXPECT_GE(Platform::UsableProcessorCount(), 1u);
    EXPECT_LE(Platform::UsableProcessorCount(), std::max(1u, std::thread::hardware_concurrency()));
    unsigned int pinned = 0;
    std::thread worker([&pinned] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            pinned = Platform::UsableProcessorCount();
        }
    });
    worker.join();
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
