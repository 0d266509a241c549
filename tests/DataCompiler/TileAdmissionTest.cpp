// The default tile memory budget follows the memory of the machine, within fixed bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/TileAdmission.h"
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

}  // namespace
