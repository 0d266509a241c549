// Locks on an output folder: which modes exclude which, and that a run killed midway leaves the
// folder free for the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Platform.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Platform::ELockMode;
using Platform::ELockResult;

TEST(FolderLock, ExclusiveExcludesEveryOtherAndSharedOnlyExclusive)
{
    struct SCase {
        ELockMode first;
        ELockMode second;
        ELockResult expected;
    };
    const SCase cases[] = {
        {ELockMode::Exclusive, ELockMode::Exclusive, ELockResult::Busy},
        {ELockMode::Exclusive, ELockMode::Shared, ELockResult::Busy},
        {ELockMode::Shared, ELockMode::Exclusive, ELockResult::Busy},
        {ELockMode::Shared, ELockMode::Shared, ELockResult::Held},
    };
    TestSupport::TempDir dir;
    for (const SCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
        std::unique_ptr<Platform::FolderLock> first;
        ASSERT_EQ(Platform::LockFolder(dir.Prefix(), c.first, first), ELockResult::Held);
        std::unique_ptr<Platform::FolderLock> second;
        EXPECT_EQ(Platform::LockFolder(dir.Prefix(), c.second, second), c.expected);
        EXPECT_EQ(second != nullptr, c.expected == ELockResult::Held);
        second.reset();
        first.reset();
        // Released with its object.
        std::unique_ptr<Platform::FolderLock> again;
        EXPECT_EQ(Platform::LockFolder(dir.Prefix(), ELockMode::Exclusive, again), ELockResult::Held);
    }
    std::unique_ptr<Platform::FolderLock> none;
    EXPECT_EQ(Platform::LockFolder(dir.Prefix() + "missing/", ELockMode::Exclusive, none), ELockResult::Unavailable);
    EXPECT_EQ(none, nullptr);
}

TEST(FolderLock, RunKilledMidwayLeavesTheFolderFree)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    const fs::path data = dir.Path() / "data";
    const fs::path out = dir.Path() / "out";
    Tool::SSampleOptions options;
    options.textureSize = 32;
    options.meshCells = 8;
    Tool::WriteSampleDataset(data.string(), options);

    const std::string resolution = "0.05";
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        const char* argv[] = {VANTREL_TOOL_PATH, "ortho", data.c_str(), out.c_str(), "--resolution",
                              resolution.c_str(), nullptr};
        ::execv(VANTREL_TOOL_PATH, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(output[1]);
    // The first progress line comes once the run holds its folder; a probe any earlier could take
    // the lock first and turn the run away.
    char first = 0;
    const bool started = ::read(output[0], &first, 1) == 1;
    std::unique_ptr<Platform::FolderLock> probe;
    const ELockResult whileRunning =
        started ? Platform::LockFolder(out.string() + "/", ELockMode::Exclusive, probe) : ELockResult::Held;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(output[0]);
    ASSERT_TRUE(started) << "the run printed nothing";
    EXPECT_EQ(whileRunning, ELockResult::Busy);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";

    // A checker the run was starting when it died shares the run's descriptors until it has
    // executed its program, which closes them; on a busy machine that can take a moment.
    std::unique_ptr<Platform::FolderLock> after;
    ELockResult afterKill = ELockResult::Busy;
    for (int attempt = 0; attempt < 300 && afterKill == ELockResult::Busy; ++attempt) {
        afterKill = Platform::LockFolder(out.string() + "/", ELockMode::Exclusive, after);
        if (afterKill == ELockResult::Busy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(afterKill, ELockResult::Held);
}

}  // namespace
