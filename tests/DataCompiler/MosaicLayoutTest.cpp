/*
 * Tests how a set of tile rectangles is divided into mosaic blocks whose sides stay below a
 * maximum image size. A table of small layouts fixes the rules one by one: the strict limit, the
 * order of the quarters, where a tile on a dividing line goes, and when tiles cannot be separated.
 * Grids then check the limit and the covered area. Last, random layouts are compared with
 * ReferencePartition, a plain split by area written out in this file, wherever that split alone
 * gets through; the others are checked only for holding each tile once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DataCompiler/Stitching/MosaicLayout.h"

using DataCompiler::BlockBoxes;
using DataCompiler::BlockTiles;
using DataCompiler::LayoutMosaicBlocks;
using DataCompiler::TileIndex;
using DataCompiler::TileRect;

namespace {

// One block as it has to come out: the stems in their exact order and the box in world units,
// which are pixels times the resolution.
struct ExpectedBlock {
    std::vector<std::string> stems;
    float minX, minY, maxX, maxY;
};

struct LayoutCase {
    // Also becomes part of the test name, so it has to be unique and made of characters GoogleTest
    // accepts there, such as letters and digits.
    const char* name;
    TileIndex index;
    // World units per pixel. It scales both the tile rectangles and the limit.
    double resolution;
    unsigned int maxImageSize;
    std::vector<ExpectedBlock> blocks;
};

void PrintTo(const LayoutCase& layoutCase, std::ostream* out) { *out << layoutCase.name; }

// Stems are chosen so that their sorted order differs from the order the blocks come out in.
TileIndex FourSquares()
{
    // Each rectangle is x, y, width, height in pixels. "d" is the lower left square, "c" the upper
    // left, "b" the lower right and "a" the upper right.
    return {{"temp/a", {100, 100, 100, 100}},
            {"temp/b", {100, 0, 100, 100}},
            {"temp/c", {0, 100, 100, 100}},
            {"temp/d", {0, 0, 100, 100}}};
}

// columns x rows tiles of side `size` pixels, meeting exactly, named "temp/<column>_<row>".
TileIndex GridIndex(int columns, int rows, int size)
{
    TileIndex index;
    for (int column = 0; column < columns; ++column) {
        for (int row = 0; row < rows; ++row) {
            // The stems sort as text and not as numbers, so in a wide grid "temp/10_0" comes
            // before "temp/2_0".
            index["temp/" + std::to_string(column) + "_" + std::to_string(row)] = {column * size, row * size,
                                                                                   size, size};
        }
    }
    return index;
}

// Quarters come out as lower left, upper left, lower right, upper right, which for FourSquares is
// d, c, b, a.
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

    // The two lists are parallel: boxes[n] is the union of the tiles in tiles[n].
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
        // The tile rectangles are flat, so a block that holds a tile lies exactly at z = 0.
        EXPECT_EQ(boxes[n].zMin(), 0.0f);
        EXPECT_EQ(boxes[n].zMax(), 0.0f);
    }
}

// A block is finished only when both of its sides are strictly below the limit. The union of
// FourSquares is 200 wide: a limit of 201 leaves it whole, while 200 splits it. A limit of 0 can
// never be met, so the split ends when nothing is left to separate. A tile is never cut, so one of
// 500 stays whole under a limit of 100. In the last case the far edge is 2147483000 + 1000 =
// 2147484000, above the largest 32-bit int, 2147483647, so the sum needs a wider type.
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
        // The first split leaves the middle row and column, cut in half by the centre lines, with
        // the upper-right tile; that list is split again by tile centres.
        LayoutCase{"GridRowCutInHalfIsSplitByCentres",
                   GridIndex(3, 3, 100),
                   1.0,
                   150,
                   {{{"temp/0_0"}, 0, 0, 100, 100},
                    {{"temp/0_2"}, 0, 200, 100, 300},
                    {{"temp/2_0"}, 200, 0, 300, 100},
                    {{"temp/0_1"}, 0, 100, 100, 200},
                    {{"temp/1_0"}, 100, 0, 200, 100},
                    {{"temp/1_1"}, 100, 100, 200, 200},
                    {{"temp/1_2"}, 100, 200, 200, 300},
                    {{"temp/2_1"}, 200, 100, 300, 200},
                    {{"temp/2_2"}, 200, 200, 300, 300}}},
        // Neither tile has more than half of its area in one quarter, but their centres lie in
        // different quarters.
        LayoutCase{"StraddlingTilesAreSplitByCentres",
                   {{"temp/a", {50, 50, 300, 300}}, {"temp/b", {250, 250, 200, 200}}},
                   1.0,
                   300,
                   {{{"temp/a"}, 50, 50, 350, 350}, {{"temp/b"}, 250, 250, 450, 450}}},
        // Same centre: nothing separates them, so they stay one block larger than the limit.
        LayoutCase{"TilesWithOneCentreStayOneBlock",
                   {{"temp/a", {0, 0, 300, 300}}, {"temp/b", {100, 100, 100, 100}}},
                   1.0,
                   150,
                   {{{"temp/a", "temp/b"}, 0, 0, 300, 300}}},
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

    // No tiles still give one block, not none. Its box is osg's initial invalid one, minimum at
    // FLT_MAX and maximum at -FLT_MAX, so its sides must not be used as an image size before the
    // box is checked.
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
    // The minimum lies above the maximum, so the box is invalid. If it counted, the union would
    // reach far beyond the limit of 100, and neither the single block nor the far edge of 10 would
    // hold.
    inverted.boundingBox.set(500, 500, 0, 400, 400, 0);

    BlockBoxes boxes;
    BlockTiles tiles;
    DataCompiler::PartitionTiles(boxes, tiles, {inverted, valid}, 1.0, 100);

    ASSERT_EQ(tiles.size(), 1u);
    // The stems follow the order of the records passed in, with the invalid one first.
    EXPECT_EQ(tiles[0], (std::vector<std::string>{"temp/inverted", "temp/valid"}));
    EXPECT_EQ(boxes[0].xMax(), 10.0f);
    EXPECT_EQ(boxes[0].yMin(), 0.0f);
}

TEST(MosaicLayoutTest, AppendsAfterExistingBlocks)
{
    // One block is already in each list. The new blocks go behind it, and the two lists have to
    // start with equal lengths to stay parallel.
    BlockBoxes boxes(1);
    BlockTiles tiles(1, {"earlier"});
    LayoutMosaicBlocks(boxes, tiles, FourSquares(), 1.0, 150);

    ASSERT_EQ(tiles.size(), 5u);
    EXPECT_EQ(tiles[0], std::vector<std::string>{"earlier"});
    EXPECT_EQ(tiles[1], std::vector<std::string>{"temp/d"});
}

// Grids of equal tiles whose boxes meet exactly: 800 pixels a tile, blocks below 1500 a side.
TEST(MosaicLayoutTest, GridsKeepEveryBlockBelowTheLimit)
{
    struct GridCase {
        int columns;
        int rows;
    };
    // Two tiles side by side make 1600 pixels, above 1500, so each block can hold only one tile.
    // In world units a tile is 800 * 0.125 = 100 and the limit 187.5.
    constexpr int kTileSide = 800;
    constexpr unsigned int kMaxImageSize = 1500;
    constexpr double kResolution = 0.125;
    for (const GridCase grid :
         {GridCase{3, 3}, GridCase{5, 5}, GridCase{7, 3}, GridCase{4, 4}, GridCase{101, 1}}) {
        SCOPED_TRACE(std::to_string(grid.columns) + " x " + std::to_string(grid.rows));
        const TileIndex index = GridIndex(grid.columns, grid.rows, kTileSide);
        BlockBoxes boxes;
        BlockTiles tiles;
        LayoutMosaicBlocks(boxes, tiles, index, kResolution, kMaxImageSize);

        ASSERT_EQ(boxes.size(), tiles.size());
        std::map<std::string, int> blocksOfTile;
        std::int64_t blockPixels = 0;
        for (std::size_t n = 0; n < boxes.size(); ++n) {
            // The resolution is a power of two, so the tile edges are exact as floats and ceil
            // adds no pixel through rounding: 100 / 0.125 = 800.
            const double width = std::ceil((boxes[n].xMax() - boxes[n].xMin()) / kResolution);
            const double height = std::ceil((boxes[n].yMax() - boxes[n].yMin()) / kResolution);
            EXPECT_LT(width, kMaxImageSize) << "block " << n;
            EXPECT_LT(height, kMaxImageSize) << "block " << n;
            // Widened before multiplying, so that the product is computed in 64 bits.
            blockPixels += static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
            for (const std::string& stem : tiles[n]) {
                ++blocksOfTile[stem];
            }
        }
        // Equal sizes here, with a count of 1 and a known stem for each entry below, mean that no
        // tile is lost, repeated or invented.
        ASSERT_EQ(blocksOfTile.size(), index.size());
        for (const auto& [stem, count] : blocksOfTile) {
            EXPECT_EQ(count, 1) << stem;
            EXPECT_EQ(index.count(stem), 1u) << stem;
        }
        // A block box that also spanned a gap or a tile of another block would raise this sum. For
        // 3 x 3 tiles it is 9 * 800 * 800 = 5760000.
        EXPECT_EQ(blockPixels, std::int64_t{grid.columns} * grid.rows * kTileSide * kTileSide);
    }
}

// The split by area alone, step by step, kept as the reference: wherever it separates every
// list it splits, the layout must be exactly its result.
struct ReferenceLayout {
    BlockBoxes boxes;
    BlockTiles tiles;
    // Becomes false once a list of several tiles falls into a single part. The split by area is
    // then stuck, and its result no longer serves as a reference.
    bool alwaysSeparated = true;
};

double ReferenceArea(float minX, float minY, float maxX, float maxY)
{
    // An inverted rectangle gives -1 and one without width or height gives 0, so "no overlap" and
    // "touching" can be told apart. The product is formed in float and widened afterwards; another
    // order could round differently and upset the exact comparison.
    return maxX >= minX && maxY >= minY ? static_cast<double>((maxY - minY) * (maxX - minX)) : -1.0;
}

// Splits `list` recursively and appends the finished blocks to `layout`. It takes the union of the
// valid boxes, emits the list when the union fits, and otherwise assigns each tile to the region
// that holds more than half of its area. A tile that no region wins goes to the remainder. The
// parts are then handled depth first, in list order.
void ReferencePartition(const std::vector<Vantrel::SGeodeInfo>& list, double limit, ReferenceLayout& layout)
{
    osg::BoundingBox all;
    for (const Vantrel::SGeodeInfo& tile : list) {
        // An invalid box adds nothing to the union, but its tile stays in the list and is emitted
        // with the others.
        if (tile.boundingBox.valid()) {
            all.expandBy(tile.boundingBox);
        }
    }
    const auto emit = [&] {
        layout.boxes.push_back(all);
        layout.tiles.emplace_back();
        for (const Vantrel::SGeodeInfo& tile : list) {
            layout.tiles.back().push_back(tile.fileName);
        }
    };
    const float width = all.xMax() - all.xMin();
    const float height = all.yMax() - all.yMin();
    // Both sides have to be strictly below the limit. A list without any valid box is emitted as
    // well, as it has no centre to split about.
    if (!all.valid() || (limit > width && limit > height)) {
        emit();
        return;
    }
    const float cx = (all.xMax() + all.xMin()) * 0.5f;
    const float cy = (all.yMax() + all.yMin()) * 0.5f;
    // The outer edges are computed back from the rounded centre instead of being taken from the
    // union, so they can differ from it in the last bit. The exact comparison depends on such
    // details.
    const float x0 = static_cast<float>(cx - width * 0.5);
    const float x1 = static_cast<float>(cx + width * 0.5);
    const float y0 = static_cast<float>(cy - height * 0.5);
    const float y1 = static_cast<float>(cy + height * 0.5);
    // Regions as {minX, minY, maxX, maxY}; list 0 lower-left, 1 upper-left, 2 lower-right, 3 upper-right.
    std::vector<std::array<float, 4>> regions;
    int remainder = 3;
    // At most one side can be below the limit here, since the case of both has returned above. A
    // side that already fits is not cut: a union 50 wide and 200 high under a limit of 120 is
    // divided into a lower and an upper half only. The remainder is the part with no region of its
    // own: upper half, right half or upper right quarter.
    if (width < limit) {
        regions = {{x0, y0, x1, cy}};
        remainder = 1;
    } else if (height < limit) {
        regions = {{x0, y0, cx, y1}};
        remainder = 2;
    } else {
        regions = {{x0, y0, cx, cy}, {x0, cy, cx, y1}, {cx, y0, x1, cy}};
    }
    std::vector<Vantrel::SGeodeInfo> lists[4];
    for (const Vantrel::SGeodeInfo& tile : list) {
        const osg::BoundingBox& box = tile.boundingBox;
        // An inverted tile gives -0.5 here and its overlaps give -1, so no region wins it. A tile
        // without area gives 0 and overlaps of at most 0, with the same outcome. Both go to the
        // remainder.
        const double half = ReferenceArea(box.xMin(), box.yMin(), box.xMax(), box.yMax()) * 0.5;
        int target = remainder;
        for (std::size_t r = 0; r < regions.size(); ++r) {
            const double overlap =
                ReferenceArea(std::max(regions[r][0], box.xMin()), std::max(regions[r][1], box.yMin()),
                              std::min(regions[r][2], box.xMax()), std::min(regions[r][3], box.yMax()));
            // Exactly half is not enough. A tile from 150 to 250, cut at 200, has 500 of its 1000
            // units of area on the left, so it goes to the right.
            if (overlap > half) {
                target = static_cast<int>(r);
                break;
            }
        }
        lists[target].push_back(tile);
    }
    int nonEmpty = 0;
    for (const auto& part : lists) {
        nonEmpty += part.empty() ? 0 : 1;
    }
    // All tiles went into one part, so another round would see the same list and the recursion
    // would never end. The list is emitted even though it is over the limit.
    if (nonEmpty == 1) {
        // A single tile cannot be divided further, so it does not count as a failure. Once false,
        // the flag stays false for the whole layout.
        layout.alwaysSeparated = layout.alwaysSeparated && list.size() == 1;
        emit();
        return;
    }
    // This order gives the blocks their sequence, and the test compares the sequence too.
    for (const auto& part : lists) {
        if (!part.empty()) {
            ReferencePartition(part, limit, layout);
        }
    }
}

ReferenceLayout ReferenceLayoutOf(const TileIndex& index, double resolution, unsigned int maxImageSize)
{
    std::vector<Vantrel::SGeodeInfo> list;
    for (const auto& [stem, rect] : index) {
        Vantrel::SGeodeInfo tile;
        tile.fileName = stem;
        // The edges are scaled in double and rounded to float once, each from its own pixel
        // position, so two tiles that share a pixel edge also share the float.
        tile.boundingBox.set(static_cast<float>(rect.x * resolution), static_cast<float>(rect.y * resolution),
                             0.0f, static_cast<float>((rect.x + rect.width) * resolution),
                             static_cast<float>((rect.y + rect.height) * resolution), 0.0f);
        list.push_back(tile);
    }
    ReferenceLayout layout;
    // The limit is turned into world units here, because the partition compares it with box sides
    // and not with pixels.
    ReferencePartition(list, static_cast<double>(maxImageSize) * resolution, layout);
    return layout;
}

TEST(MosaicLayoutTest, RandomLayoutsThatAlwaysSeparateKeepTheAreaSplit)
{
    // A fixed seed makes a failing layout number come up again in the next run.
    std::mt19937 random(12345);
    int compared = 0;
    constexpr int kLayouts = 400;
    for (int layoutNumber = 0; layoutNumber < kLayouts; ++layoutNumber) {
        SCOPED_TRACE("layout " + std::to_string(layoutNumber));
        TileIndex index;
        const int tileCount = std::uniform_int_distribution<int>(1, 60)(random);
        std::uniform_int_distribution<int> position(-3000, 3000);
        // Sides of 0 are drawn too, so tiles without area are part of the comparison.
        std::uniform_int_distribution<int> side(0, 700);
        for (int t = 0; t < tileCount; ++t) {
            // A braced list is evaluated from left to right, so the four draws always become x, y,
            // width and height in that order.
            index["temp/" + std::to_string(t)] = {position(random), position(random), side(random),
                                                  side(random)};
        }
        // Takes the three resolutions in turn. 0.1 has no exact binary form, so rounding is
        // compared as well.
        const double resolution = std::array<double, 3>{1.0, 0.125, 0.1}[layoutNumber % 3];
        const unsigned int maxImageSize = std::uniform_int_distribution<unsigned int>(0, 4000)(random);

        BlockBoxes boxes;
        BlockTiles tiles;
        LayoutMosaicBlocks(boxes, tiles, index, resolution, maxImageSize);
        const ReferenceLayout reference = ReferenceLayoutOf(index, resolution, maxImageSize);
        // Where the split by area gets stuck, the layout under test goes on by tile centres and
        // may rightly differ from the reference.
        if (reference.alwaysSeparated) {
            ++compared;
            ASSERT_EQ(tiles, reference.tiles);
            ASSERT_EQ(boxes.size(), reference.boxes.size());
            for (std::size_t n = 0; n < boxes.size(); ++n) {
                // Compared exactly and not within a tolerance, so the layout has to round in the
                // same way as the reference.
                EXPECT_EQ(boxes[n]._min, reference.boxes[n]._min) << "block " << n;
                EXPECT_EQ(boxes[n]._max, reference.boxes[n]._max) << "block " << n;
            }
        }
        // Mended or not, every tile is in exactly one block.
        std::multiset<std::string> placed;
        // A multiset keeps repeats, so a tile placed in two blocks would show up here; a plain set
        // would hide it.
        for (const std::vector<std::string>& stems : tiles) {
            placed.insert(stems.begin(), stems.end());
        }
        std::multiset<std::string> expected;
        for (const auto& entry : index) {
            expected.insert(entry.first);
        }
        EXPECT_EQ(placed, expected);
    }
    // Enough layouts are compared for the comparison to mean something, and some are mended.
    EXPECT_GT(compared, kLayouts / 4) << compared;
    EXPECT_LT(compared, kLayouts) << compared;
}

}  // namespace
