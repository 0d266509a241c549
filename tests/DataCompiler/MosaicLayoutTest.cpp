#include <gtest/gtest.h>

#include <cfloat>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/MosaicLayout.h"

using DataCompiler::BlockBoxes;
using DataCompiler::BlockTiles;
using DataCompiler::LayoutMosaicBlocks;
using DataCompiler::TileIndex;
using DataCompiler::TileRect;

namespace {

struct ExpectedBlock {
    std::vector<std::string> stems;
    float minX, minY, maxX, maxY;
};

struct LayoutCase {
    const char* name;
    TileIndex index;
    double resolution;
    unsigned int maxImageSize;
    std::vector<ExpectedBlock> blocks;
};

void PrintTo(const LayoutCase& layoutCase, std::ostream* out) { *out << layoutCase.name; }

// Stems are chosen so that their sorted order differs from the order the blocks come out in.
TileIndex FourSquares()
{
    return {{"temp/a", {100, 100, 100, 100}},
            {"temp/b", {100, 0, 100, 100}},
            {"temp/c", {0, 100, 100, 100}},
            {"temp/d", {0, 0, 100, 100}}};
}

const std::vector<ExpectedBlock> kFourQuarters = {{{"temp/d"}, 0, 0, 100, 100},
                                                  {{"temp/c"}, 0, 100, 100, 200},
                                                  {{"temp/b"}, 100, 0, 200, 100},
                                                  {{"temp/a"}, 100, 100, 200, 200}};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, SplitsIntoExpectedBlocks)
{
    const LayoutCase& layoutCase = GetParam();
    BlockBoxes boxes;
    BlockTiles tiles;
    LayoutMosaicBlocks(boxes, tiles, layoutCase.index, layoutCase.resolution, layoutCase.maxImageSize);

    ASSERT_EQ(boxes.size(), tiles.size());
    ASSERT_EQ(tiles.size(), layoutCase.blocks.size());
    for (std::size_t n = 0; n < tiles.size(); ++n) {
        const ExpectedBlock& expected = layoutCase.blocks[n];
        SCOPED_TRACE("block " + std::to_string(n));
        EXPECT_EQ(tiles[n], expected.stems);
        EXPECT_FLOAT_EQ(boxes[n].xMin(), expected.minX);
        EXPECT_FLOAT_EQ(boxes[n].yMin(), expected.minY);
        EXPECT_FLOAT_EQ(boxes[n].xMax(), expected.maxX);
        EXPECT_FLOAT_EQ(boxes[n].yMax(), expected.maxY);
        EXPECT_EQ(boxes[n].zMin(), 0.0f);
        EXPECT_EQ(boxes[n].zMax(), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MosaicLayout, LayoutTest,
    ::testing::Values(
        LayoutCase{"FourWaySplitBelowUnion", FourSquares(), 1.0, 150, kFourQuarters},
        LayoutCase{"UnionEqualToLimitStillSplits", FourSquares(), 1.0, 200, kFourQuarters},
        LayoutCase{"UnionBelowLimitIsOneBlock",
                   FourSquares(),
                   1.0,
                   201,
                   {{{"temp/a", "temp/b", "temp/c", "temp/d"}, 0, 0, 200, 200}}},
        LayoutCase{"ZeroLimitSplitsUntilNothingSeparates", FourSquares(), 1.0, 0, kFourQuarters},
        LayoutCase{"OnlyWidthReachesLimitSplitsAcrossX",
                   {{"temp/a", {100, 0, 100, 50}}, {"temp/z", {0, 0, 100, 50}}},
                   1.0,
                   120,
                   {{{"temp/z"}, 0, 0, 100, 50}, {{"temp/a"}, 100, 0, 200, 50}}},
        LayoutCase{"OnlyHeightReachesLimitSplitsAcrossY",
                   {{"temp/a", {0, 100, 50, 100}}, {"temp/z", {0, 0, 50, 100}}},
                   1.0,
                   120,
                   {{{"temp/z"}, 0, 0, 50, 100}, {{"temp/a"}, 0, 100, 50, 200}}},
        // Split across x at 200: c lies exactly half in the left half, so it joins b on the right.
        LayoutCase{
            "ExactlyHalfGoesToRemainder",
            {{"temp/a", {0, 0, 100, 10}}, {"temp/b", {300, 0, 100, 10}}, {"temp/c", {150, 0, 100, 10}}},
            1.0,
            300,
            {{{"temp/a"}, 0, 0, 100, 10}, {{"temp/b", "temp/c"}, 150, 0, 400, 10}}},
        // A quarter of c lies in each quarter of the four-way split at (150, 150).
        LayoutCase{"CentredTileGoesToUpperRight",
                   {{"temp/c", {100, 100, 100, 100}},
                    {"temp/ll", {0, 0, 100, 100}},
                    {"temp/lr", {200, 0, 100, 100}},
                    {"temp/ul", {0, 200, 100, 100}},
                    {"temp/ur", {200, 200, 100, 100}}},
                   1.0,
                   250,
                   {{{"temp/ll"}, 0, 0, 100, 100},
                    {{"temp/ul"}, 0, 200, 100, 300},
                    {{"temp/lr"}, 200, 0, 300, 100},
                    {{"temp/c", "temp/ur"}, 100, 100, 300, 300}}},
        // z has no area, so it never wins the left half although it lies inside it.
        LayoutCase{"ZeroWidthTileGoesToRemainder",
                   {{"temp/a", {0, 0, 100, 10}}, {"temp/b", {300, 0, 100, 10}}, {"temp/z", {50, 0, 0, 10}}},
                   1.0,
                   300,
                   {{{"temp/a"}, 0, 0, 100, 10}, {{"temp/b", "temp/z"}, 50, 0, 400, 10}}},
        LayoutCase{"TileBoxScalesGridByResolution",
                   {{"temp/-1_20_50_50", {-1, 20, 50, 50}}},
                   0.5,
                   8000,
                   {{{"temp/-1_20_50_50"}, -0.5f, 10, 24.5f, 35}}},
        LayoutCase{"TileLargerThanLimitStaysWhole",
                   {{"temp/a", {0, 0, 500, 500}}},
                   1.0,
                   100,
                   {{{"temp/a"}, 0, 0, 500, 500}}},
        LayoutCase{"FarEdgeNearIntLimitDoesNotWrap",
                   {{"temp/a", {2147483000, 0, 1000, 10}}},
                   1.0,
                   8000,
                   {{{"temp/a"}, 2147483000.0f, 0, 2147484000.0f, 10}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& testCase) { return std::string(testCase.param.name); });

TEST(MosaicLayoutTest, EmptyIndexGivesOneEmptyBlock)
{
    BlockBoxes boxes;
    BlockTiles tiles;
    LayoutMosaicBlocks(boxes, tiles, TileIndex{}, 0.1, 8000);

    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_TRUE(tiles[0].empty());
    EXPECT_EQ(boxes[0].xMin(), FLT_MAX);
    EXPECT_EQ(boxes[0].yMin(), FLT_MAX);
    EXPECT_EQ(boxes[0].zMin(), FLT_MAX);
    EXPECT_EQ(boxes[0].xMax(), -FLT_MAX);
    EXPECT_EQ(boxes[0].yMax(), -FLT_MAX);
    EXPECT_EQ(boxes[0].zMax(), -FLT_MAX);
}

TEST(MosaicLayoutTest, InvalidRecordsJoinTheBlockButNotItsBox)
{
    Vantrel::SGeodeInfo valid;
    valid.fileName = "temp/valid";
    valid.boundingBox.set(0, 0, 0, 10, 10, 0);
    Vantrel::SGeodeInfo inverted;
    inverted.fileName = "temp/inverted";
    inverted.boundingBox.set(500, 500, 0, 400, 400, 0);

    BlockBoxes boxes;
    BlockTiles tiles;
    DataCompiler::PartitionTiles(boxes, tiles, {inverted, valid}, 1.0, 100);

    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0], (std::vector<std::string>{"temp/inverted", "temp/valid"}));
    EXPECT_EQ(boxes[0].xMax(), 10.0f);
    EXPECT_EQ(boxes[0].yMin(), 0.0f);
}

TEST(MosaicLayoutTest, AppendsAfterExistingBlocks)
{
    BlockBoxes boxes(1);
    BlockTiles tiles(1, {"earlier"});
    LayoutMosaicBlocks(boxes, tiles, FourSquares(), 1.0, 150);

    ASSERT_EQ(tiles.size(), 5u);
    EXPECT_EQ(tiles[0], std::vector<std::string>{"earlier"});
    EXPECT_EQ(tiles[1], std::vector<std::string>{"temp/d"});
}

}  // namespace
