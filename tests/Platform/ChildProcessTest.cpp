#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Platform.h"

namespace {

std::unique_ptr<Platform::ChildProcess> Shell(const std::string& script)
{
    return Platform::StartChildProcess("/bin/sh", {"-c", script});
}

// A child that answers late without computing, as one does that waits for a processor on a busy
// machine, is waited for; one that computes past the limit is not, however the clock stands.
TEST(ChildProcess, ProcessorTimeBoundsTheWaitNotTheClock)
{
    if (!Platform::ChildProcessesAvailable()) {
        GTEST_SKIP() << "no child processes on this platform";
    }
    constexpr int kProcessorMs = 300;
    constexpr int kWallMs = 60000;
    char answer[4] = {};

    const auto sleeper = Shell("sleep 1; printf abcd >&3");
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->ReceiveWithinProcessorTime(answer, sizeof answer, kProcessorMs, kWallMs),
              Platform::EReceive::Received);
    EXPECT_EQ(std::string(answer, sizeof answer), "abcd");

    const auto spinner = Shell("while :; do :; done");
    ASSERT_TRUE(spinner);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spinner->ReceiveWithinProcessorTime(answer, sizeof answer, kProcessorMs, kWallMs),
              Platform::EReceive::TimedOut);
    // Ended by the processor time it spent, not by the clock's backstop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWallMs));

    const auto quitter = Shell("exit 0");
    ASSERT_TRUE(quitter);
    EXPECT_EQ(quitter->ReceiveWithinProcessorTime(answer, sizeof answer, kProcessorMs, kWallMs),
              Platform::EReceive::Closed);
}

}  // namespace
