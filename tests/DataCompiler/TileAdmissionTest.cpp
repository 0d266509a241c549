// The default tile memory budget follows the memory of the machine, within fixed bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "Platform/SizeText.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(TileAdmission, DefaultBudgetFollowsTheMachine)
{
    const struct {
        const char* what;
        unsigned int maxSize;
        std::uint64_t memory;
        std::uint64_t budget;
    } cases[] = {
        // An eighth of the memory: a 10000 x 10000 tile (381 MiB) fits with --max-size 4000.
        {"24 GiB, small blocks", 4000, 24 * kGiB, 3 * kGiB},
        {"8 GiB, default blocks", 8000, 8 * kGiB, 1 * kGiB},
        // Four block images where that is more, but never past a third of the memory.
        {"8 GiB, large blocks", 16000, 8 * kGiB, 8 * kGiB / 3},
        // Never past what one image holds, never under the floor.
        {"256 GiB", 8000, 256 * kGiB, 4 * kGiB},
        {"512 MiB", 100, 512 * kMiB, 256 * kMiB},
        // Memory unknown: four block images, at least 256 MiB, as before the machine was asked.
        {"unknown, default blocks", 8000, 0, 8000ull * 8000ull * 16ull},
        {"unknown, small blocks", 100, 0, 256 * kMiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataCompiler::TileMemoryBudgetFor(c.maxSize, c.memory), c.budget) << c.what;
    }
    // This machine's default lets a 10000 x 10000 tile through at --max-size 4000 (24 GiB and
    // more here); the 12 GiB of the far-vertex tile stays over it anywhere.
    const std::uint64_t here = DataCompiler::DefaultTileMemoryBudget(4000);
    EXPECT_GE(here, 10000ull * 10000ull * 4ull);
    EXPECT_LT(here, 12 * kGiB);
}

// Three significant digits, rounded up, in the unit that keeps the number below 1000.
TEST(TileAdmission, SizesAreWrittenInDecimalUnitsUpToTerabytes)
{
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0.0, "0 bytes"},
        {999.0, "999 bytes"},
        {1000.0, "1.00 kB"},
        {1.5 * kMiB, "1.58 MB"},
        {256e6, "256 MB"},
        {999.4e6, "1.00 GB"},  // rounding up past 999 moves to the next unit
        {static_cast<double>(kGiB), "1.08 GB"},
        {54770.0 * 54770.0 * 4.0, "12.0 GB"},
        // What a 4,000,000 pixel square tile needs; beyond terabytes the number grows.
        {4e6 * 4e6 * 4.0, "64.0 TB"},
        {2e18, "2000000 TB"},
        {-1.0, "? bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::SizeText(c.bytes), c.text) << c.bytes;
    }
}

// Groups load on several threads in any order and are let go in group order, as the renderers
// take them: what is held at once never passes the budget, and every group gets through.
TEST(SceneMemoryLedger, GroupsLoadedSideBySideStayWithinTheBudget)
{
    const std::vector<std::uint64_t> sizes = {40, 70, 10, 100, 30, 30, 90, 5, 60, 45, 100, 1};
    DataCompiler::CSceneMemoryLedger ledger(100);
    std::vector<std::unique_ptr<DataCompiler::CSceneMemoryLedger::CHold>> holds(sizes.size());
    std::vector<std::promise<void>> loaded(sizes.size());
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> mostHeld{0};
    // Loaders start groups in order, as the loading window does, and ask for their memory after
    // loads of differing length, so later groups often ask before their turn has come.
    std::atomic<std::size_t> next{0};
    const auto load = [&] {
        for (std::size_t i = next++; i < sizes.size(); i = next++) {
            std::this_thread::sleep_for(std::chrono::milliseconds((sizes.size() - i) % 4 * 5));
            holds[i] = ledger.HoldFor(i);
            EXPECT_TRUE(holds[i]->Take(sizes[i]));
            const std::uint64_t now = held += sizes[i];
            std::uint64_t seen = mostHeld.load();
            while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
            }
            loaded[i].set_value();
        }
    };
    std::vector<std::thread> loaders;
    for (int t = 0; t < 4; ++t) {
        loaders.emplace_back(load);
    }
    // A hang is the fault looked for here: a minute is an age for a dozen groups.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (loaded[i].get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "group " << i << " never loaded";
            ledger.Stop();
            break;
        }
        held -= sizes[i];
        holds[i].reset();
    }
    for (std::thread& loader : loaders) {
        loader.join();
    }
    EXPECT_LE(mostHeld.load(), 100u);
    EXPECT_LE(ledger.PeakBytes(), 100u);
    // Groups 0 to 2 (120) cannot all be held at once; the ledger saw at least the largest group.
    EXPECT_GE(ledger.PeakBytes(), 100u);
}

TEST(SceneMemoryLedger, TurnsPassedAndCorrectionsKeepTheCount)
{
    DataCompiler::CSceneMemoryLedger ledger(100);
    auto second = ledger.HoldFor(1);
    auto first = ledger.HoldFor(0);
    auto third = ledger.HoldFor(2);
    // Group 1 passes (nothing of it loads) before group 0 has gone: group 2 need not wait for it.
    second->PassTurn();
    EXPECT_TRUE(first->Take(60));
    // Nothing measured before parsing: the group goes and is counted once parsed.
    EXPECT_TRUE(third->Take(0));
    third->Correct(30);
    EXPECT_EQ(ledger.PeakBytes(), 90u);
    // Parsed, the first group holds more than measured; the count follows.
    first->Correct(80);
    EXPECT_EQ(ledger.PeakBytes(), 110u);
    first.reset();
    third.reset();
    // With nothing held a group goes whatever its size: nobody could make room for it.
    auto alone = ledger.HoldFor(3);
    EXPECT_TRUE(alone->Take(250));
    EXPECT_EQ(ledger.PeakBytes(), 250u);
}

// A pass that ends with loads still waiting for room lets them go, with nothing loaded.
TEST(SceneMemoryLedger, StopReleasesLoadsWaitingForRoom)
{
    DataCompiler::CSceneMemoryLedger ledger(100);
    auto first = ledger.HoldFor(0);
    ASSERT_TRUE(first->Take(90));
    std::future<bool> waiting = std::async(std::launch::async, [&ledger] {
        auto second = ledger.HoldFor(1);
        return second->Take(20);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ledger.Stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

}  // namespace
