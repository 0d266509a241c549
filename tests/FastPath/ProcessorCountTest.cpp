#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Platform/Platform.h"
#include "support/TestSupport.h"

namespace {

// A thread pinned to one processor (as a graphics driver pins the thread that renders) starts
// workers that inherit the pin; the pipelines still size and spread them by the processors the
// process was given.
TEST(ProcessorCount, WorkersOfAPinnedThreadGetEveryProcessorBack)
{
    const unsigned int usable = Platform::UsableProcessorCount();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, std::max(1u, std::thread::hardware_concurrency()));
    int pinned = 0;
    unsigned int countWhilePinned = 0;
    int restored = 0;
    std::thread worker([&] {
        ASSERT_TRUE(TestSupport::PinToOneProcessor());
        pinned = TestSupport::ThreadProcessorCount();
        countWhilePinned = Platform::UsableProcessorCount();
        std::thread inner([&] {
            Platform::RunOnAllUsableProcessors();
            restored = TestSupport::ThreadProcessorCount();
        });
        inner.join();
    });
    worker.join();
    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(countWhilePinned, usable);
    EXPECT_EQ(restored, static_cast<int>(usable));
}

}  // namespace
