#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <osg/Image>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "Platform/Platform.h"
#include "support/TestSupport.h"

using DataCompiler::ThreadPool;

namespace {

// A gate that tasks wait at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

}  // namespace

TEST(ThreadPoolTest, RunsManyMoreTasksThanWorkersBeforeDestructorReturns)
{
    constexpr int kTasks = 2000;
    std::atomic<int> ran{0};
    {
        ThreadPool pool(4);
        for (int i = 0; i < kTasks; ++i) {
            pool.enqueue([&ran] { ran.fetch_add(1); });
        }
    }
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(ThreadPoolTest, NeverRunsMoreTasksThanWorkersAtOnce)
{
    constexpr int kWorkers = 3;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int maxRunning = 0;
    bool open = false;
    {
        ThreadPool pool(kWorkers);
        for (int i = 0; i < 8 * kWorkers; ++i) {
            pool.enqueue([&] {
                std::unique_lock<std::mutex> guard(lock);
                ++running;
                maxRunning = std::max(maxRunning, running);
                changed.notify_all();
                changed.wait(guard, [&] { return open; });
                --running;
            });
        }
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return running >= kWorkers; });
        // Give a pool that starts too many tasks the chance to show it before the gate opens.
        changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return running > kWorkers; });
        open = true;
        changed.notify_all();
    }
    EXPECT_EQ(maxRunning, kWorkers);
}

TEST(ThreadPoolTest, RunsTasksInQueueOrderWithCopiedArguments)
{
    std::vector<std::string> order;
    Gate gate;
    {
        ThreadPool pool(1);
        pool.enqueue([&gate] { gate.Wait(); });
        std::string label = "task";
        for (int i = 0; i < 5; ++i) {
            pool.enqueue([&order](const std::string& text,
                                  int number) { order.push_back(text + std::to_string(number)); },
                         label, i);
            label = "changed";
        }
        gate.Open();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"task0", "changed1", "changed2", "changed3", "changed4"}));
}

TEST(ThreadPoolTest, FutureHoldsResultOrRaisedException)
{
    ThreadPool pool(1);
    std::future<int> sum = pool.enqueue([](int a, int b) { return a + b; }, 40, 2);
    std::future<int> failing = pool.enqueue([]() -> int { throw std::logic_error("tile failed"); });
    std::future<std::string> after = pool.enqueue([] { return std::string("still running"); });

    EXPECT_EQ(sum.get(), 42);
    try {
        failing.get();
        ADD_FAILURE() << "the task's exception did not reach its future";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "tile failed");
    }
    EXPECT_EQ(after.get(), "still running");
}

TEST(ThreadPoolTest, TaskQueuedByATaskRunsBeforeDestructorReturns)
{
    std::atomic<bool> innerRan{false};
    std::future<void> inner;
    {
        ThreadPool pool(2);
        std::future<std::future<void>> outer =
            pool.enqueue([&pool, &innerRan] { return pool.enqueue([&innerRan] { innerRan = true; }); });
        inner = outer.get();
    }
    EXPECT_TRUE(innerRan.load());
    ASSERT_EQ(inner.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NO_THROW(inner.get());
}

TEST(ThreadPoolTest, EnqueueOnStoppingPoolRaisesAndQueuesNothing)
{
    std::atomic<int> ran{0};
    int accepted = 0;
    std::string message;
    std::promise<void> started;
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* running = pool.get();
    pool->enqueue([&] {
        started.set_value();
        // Keep queuing until the destructor has set the stop flag.
        for (;;) {
            try {
                running->enqueue([&ran] { ran.fetch_add(1); });
                ++accepted;
            } catch (const std::runtime_error& error) {
                message = error.what();
                return;
            }
            std::this_thread::yield();
        }
    });
    started.get_future().wait();
    pool.reset();

    EXPECT_EQ(message, "enqueue on stopped ThreadPool");
    EXPECT_EQ(ran.load(), accepted);
}

TEST(ThreadPoolTest, ZeroWorkersRunNothingAndBreakPromises)
{
    bool ran = false;
    std::future<int> result;
    {
        ThreadPool pool(0);
        result = pool.enqueue([&ran] {
            ran = true;
            return 1;
        });
    }
    EXPECT_FALSE(ran);
    try {
        result.get();
        ADD_FAILURE() << "the dropped task's future did not report a broken promise";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::broken_promise));
    }
}

// Capping the address space lets a few thread stacks fit and then makes thread creation fail;
// a pool that left its started workers behind would end in std::terminate or hang.
TEST(ThreadPoolTest, WorkerThatCannotStartLeavesNoThreadUnjoined)
{
    if (TestSupport::kSanitized) {
        GTEST_SKIP() << "sanitizers reserve address space that the cap would break";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A pool that hangs on its waiting workers is ended by the alarm instead.
            alarm(60);
            rlimit cap{};
            getrlimit(RLIMIT_AS, &cap);
            cap.rlim_cur = TestSupport::AddressSpaceBytes() + 64u * 1024u * 1024u;
            setrlimit(RLIMIT_AS, &cap);
            try {
                ThreadPool pool(100000);
                std::_Exit(2);
            } catch (const std::exception&) {
                std::_Exit(0);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

// A graphics driver pins the thread that renders to one processor; a pool made on that thread
// (a host's second run of the orthophoto job) must still spread its workers over all of them.
TEST(ThreadPoolTest, PoolMadeOnAPinnedThreadRunsOnEveryProcessor)
{
    const int usable = static_cast<int>(Platform::UsableProcessorCount());
    int pinned = 0;
    int inTask = 0;
    std::thread creator([&] {
        ASSERT_TRUE(TestSupport::PinToOneProcessor());
        pinned = TestSupport::ThreadProcessorCount();
        ThreadPool pool(1);
        inTask = pool.enqueue([] { return TestSupport::ThreadProcessorCount(); }).get();
    });
    creator.join();
    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(inTask, usable);
}

namespace {

// The ids of this process's threads that the library started.
std::set<std::string> WorkerThreadIds()
{
    std::set<std::string> ids;
    for (const std::filesystem::directory_entry& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == DataCompiler::kWorkerThreadName) {
            ids.insert(task.path().filename().string());
        }
    }
    return ids;
}

// Several images of several pieces each, encoded one after another as a run's blocks are.
void EncodeImages(const std::string& folder)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(700, 1200, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (unsigned int i = 0; i < image->getTotalSizeInBytes(); ++i) {
        image->data()[i] = static_cast<unsigned char>(i * 7 + i / 2801);
    }
    ASSERT_TRUE(DataCompiler::WritePngImageFile(*image, folder + "a.png",
                                                DataCompiler::EPngCompression::Balanced, 4));
    ASSERT_TRUE(
        DataCompiler::WritePngImageFile(*image, folder + "b.png", DataCompiler::EPngCompression::Fast, 3));
}

// While a run holds the shared pool, every encoder works on the same threads; none start before the
// first encoder asks, and none are left once the run lets go.
TEST(SharedThreadPool, EncodersOfARunShareOnePoolThatEndsWithTheRun)
{
    TestSupport::TempDir folder;
    ASSERT_TRUE(WorkerThreadIds().empty());
    {
        const DataCompiler::CSharedThreadPoolHold run;
        EXPECT_TRUE(WorkerThreadIds().empty());
        EncodeImages(folder.Prefix());
        const std::set<std::string> first = WorkerThreadIds();
        EXPECT_EQ(first.size(), DataCompiler::UsableWorkers());
        EncodeImages(folder.Prefix());
        EXPECT_EQ(WorkerThreadIds(), first);
    }
    EXPECT_TRUE(WorkerThreadIds().empty());
    // Without a run's hold, an encoder's use of the pool ends with it.
    EncodeImages(folder.Prefix());
    EXPECT_TRUE(WorkerThreadIds().empty());
}

}  // namespace
