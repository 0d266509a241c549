// Bounds that are infinite, NaN or at the ends of the number ranges must pass through the
// grouping and layout stages without endless splitting, lost or doubled records, or wrapped edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/MosaicLayout.h"

namespace {

using DataCompiler::BlockBoxes;
using DataCompiler::BlockTiles;
using Vantrel::SGeodeInfo;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

SGeodeInfo Record(const std::string& name, float minX, float minY, float maxX, float maxY)
{
    SGeodeInfo record;
    record.fileName = name;
    record.boundingBox.set(minX, minY, 0.0f, maxX, maxY, 0.0f);
    return record;
}

// A grid of unit squares, `count` of them, ten a row, followed by the odd records.
std::vector<SGeodeInfo> GridWith(int count, const std::vector<SGeodeInfo>& odd)
{
    std::vector<SGeodeInfo> records;
    for (int i = 0; i < count; ++i) {
        const float x = static_cast<float>(i % 10) * 2.0f;
        const float y = static_cast<float>(i / 10) * 2.0f;
        records.push_back(Record("tile" + std::to_string(i), x, y, x + 1.0f, y + 1.0f));
    }
    records.insert(records.end(), odd.begin(), odd.end());
    return records;
}

std::vector<std::string> SortedNames(const std::vector<SGeodeInfo>& records)
{
    std::vector<std::string> names;
    for (const SGeodeInfo& record : records) {
        names.push_back(record.fileName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SortedNames(const BlockTiles& groups)
{
    std::vector<std::string> names;
    for (const std::vector<std::string>& group : groups) {
        names.insert(names.end(), group.begin(), group.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsFinite(const osg::BoundingBox& box)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(box._min[axis]) || !std::isfinite(box._max[axis])) {
            return false;
        }
    }
    return true;
}

struct SOddRecordsCase {
    const char* name;
    std::vector<SGeodeInfo> odd;
};

const std::vector<SOddRecordsCase> kOddRecords = {
    {"InfiniteMaximum", {Record("odd", 0.0f, 0.0f, kInf, 1.0f)}},
    {"InfiniteBothWays", {Record("odd", -kInf, -kInf, kInf, kInf)}},
    {"NaNMinimum", {Record("odd", kNaN, 0.0f, 1.0f, 1.0f)}},
    {"AllNaN", {Record("odd", kNaN, kNaN, kNaN, kNaN)}},
    {"LargestFloats", {Record("odd", -FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX)}},
    {"MixedInfinities",
     {Record("odd1", -kInf, 0.0f, 1.0f, 1.0f), Record("odd2", 0.0f, 0.0f, kInf, kInf),
      Record("odd3", kInf, kInf, kInf, kInf)}},
};

void PrintTo(const SOddRecordsCase& oddCase, std::ostream* out) { *out << oddCase.name; }

class OddRecords : public ::testing::TestWithParam<SOddRecordsCase> {};

TEST_P(OddRecords, LayoutEndsWithEveryTileInExactlyOneBlock)
{
    for (unsigned int maxImageSize : {0u, 3u, 1000u}) {
        const std::vector<SGeodeInfo> tiles = GridWith(40, GetParam().odd);
        BlockBoxes boxes;
        BlockTiles blocks;
        DataCompiler::PartitionTiles(boxes, blocks, tiles, 1.0, maxImageSize);
        ASSERT_EQ(boxes.size(), blocks.size());
        EXPECT_EQ(SortedNames(blocks), SortedNames(tiles)) << "maxImageSize " << maxImageSize;
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, OddRecords, ::testing::ValuesIn(kOddRecords),
                         [](const ::testing::TestParamInfo<SOddRecordsCase>& oddCase) {
                             return std::string(oddCase.param.name);
                         });

TEST(LayoutEdges, RectanglesAtTheEndOfTheIntRangeDoNotWrapRound)
{
    const DataCompiler::TileIndex index = {{"temp/far", {INT_MAX - 1000, INT_MAX - 1000, 2000, 2000}}};
    BlockBoxes boxes;
    BlockTiles blocks;
    DataCompiler::LayoutMosaicBlocks(boxes, blocks, index, 1.0, 100);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(IsFinite(boxes[0]));
    // The far edges lie beyond INT_MAX: a 32-bit sum would have wrapped to about -2^31.
    EXPECT_EQ(boxes[0].xMax(), static_cast<float>(static_cast<double>(INT_MAX) + 1000.0));
    EXPECT_EQ(boxes[0].yMax(), static_cast<float>(static_cast<double>(INT_MAX) + 1000.0));
    EXPECT_GT(boxes[0].xMax(), boxes[0].xMin());
}

}  // namespace
