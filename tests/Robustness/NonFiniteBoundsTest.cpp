// Bounds that are infinite, NaN or at the ends of the number ranges must pass through the
// grouping and layout stages without endless splitting, lost or doubled records, or wrapped edges;
// a leaf file whose geometry no grid can place is left out of a run, named, and fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <osgDB/WriteFile>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/Stitching/MosaicLayout.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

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

// A 2 x 2 sample of 40 m tiles, four 20 m leaves each; one leaf of the first tile is replaced by a
// triangle whose bounds reach infinity along x.
TEST(LeafBounds, LeafThatReachesInfinityIsLeftOutNamedAndFailsTheRun)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "needs an X display";
    }
    namespace fs = std::filesystem;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "ds";
    Tool::SSampleOptions options;
    options.textureSize = 16;
    options.meshCells = 4;
    Tool::WriteSampleDataset(dataset.string(), options);
    const fs::path tile = dataset / "Data" / Tool::SampleTileName(options, 0, 0);
    std::vector<std::string> leaves;
    for (const fs::directory_entry& entry : fs::directory_iterator(tile)) {
        if (entry.path().filename().string().find("_L17_") != std::string::npos) {
            leaves.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(leaves.size(), 4u);
    std::sort(leaves.begin(), leaves.end());
    ASSERT_TRUE(osgDB::writeNodeFile(
        *TestSupport::TriangleGeode(osg::Vec3f(-kInf, 0.0f, 0.0f), osg::Vec3f(kInf, 1.0f, 1.0f)), leaves[0]));

    const fs::path out = dir.Path() / "out";
    const TestSupport::ToolResult run =
        TestSupport::RunTool({"ortho", dataset.string(), out.string(), "--resolution", "0.5"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("warning: tile drawn without " + leaves[0]), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; 1 file skipped"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 file skipped (named in the warnings above)"), std::string::npos) << run.err;
    // the three other leaves of the tile are drawn: every tile made its block
    EXPECT_NE(run.err.find("vantrel: 1 block written"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("tiles left out"), std::string::npos) << run.err;

    // A run in shards learns it from the parts: the stitch fails the same way.
    const fs::path sharded = dir.Path() / "sharded";
    for (const char* shard : {"0/2", "1/2"}) {
        const TestSupport::ToolResult part = TestSupport::RunTool(
            {"ortho", dataset.string(), sharded.string(), "--resolution", "0.5", "--shard", shard});
        EXPECT_EQ(part.exitCode, 0) << part.err;
    }
    const TestSupport::ToolResult stitch = TestSupport::RunTool(
        {"ortho", dataset.string(), sharded.string(), "--resolution", "0.5", "--stitch", "2"});
    EXPECT_EQ(stitch.exitCode, 1) << stitch.err;
    EXPECT_NE(stitch.err.find("; 1 file skipped"), std::string::npos) << stitch.err;
}

}  // namespace
