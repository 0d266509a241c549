#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/LeafCollection.h"
#include "support/TestSupport.h"

using DataCompiler::GroupLeafTiles;
using DataCompiler::LeafGroups;
using Vantrel::SGeodeInfo;

namespace {

SGeodeInfo Leaf(const std::string& name, float minX, float minY, float maxX, float maxY)
{
    SGeodeInfo leaf;
    leaf.fileName = name;
    leaf.boundingBox.set(minX, minY, 0.0f, maxX, maxY, 1.0f);
    return leaf;
}

std::vector<std::string> Names(const std::vector<SGeodeInfo>& leaves)
{
    std::vector<std::string> names;
    for (const SGeodeInfo& leaf : leaves) {
        names.push_back(leaf.fileName);
    }
    return names;
}

enum Quadrant { kLowerLeft, kUpperLeft, kLowerRight, kUpperRight };

// 64 leaves in each quadrant of the square (0, 0)-(100, 100), 5 x 5 boxes on an 8 x 8 grid that
// keeps 10 units away from the centre lines at x = 50 and y = 50. The input interleaves the
// quadrants so that grouping must reorder them.
struct SquareOfLeaves {
    std::vector<SGeodeInfo> leaves;
    std::vector<std::string> byQuadrant[4];

    SquareOfLeaves()
    {
        const Quadrant inputOrder[] = {kUpperRight, kLowerRight, kUpperLeft, kLowerLeft};
        for (int k = 0; k < 64; ++k) {
            for (Quadrant quadrant : inputOrder) {
                const float offsetX = (quadrant == kLowerRight || quadrant == kUpperRight) ? 60.0f : 0.0f;
                const float offsetY = (quadrant == kUpperLeft || quadrant == kUpperRight) ? 60.0f : 0.0f;
                const float x = offsetX + static_cast<float>(k % 8) * 5.0f;
                const float y = offsetY + static_cast<float>(k / 8) * 5.0f;
                const std::string name = "q" + std::to_string(quadrant) + "-" + std::to_string(k) + ".osgb";
                leaves.push_back(Leaf(name, x, y, x + 5.0f, y + 5.0f));
                byQuadrant[quadrant].push_back(name);
            }
        }
    }
};

TEST(LeafGroupTest, FewerThanThresholdStayOneGroupInOrder)
{
    SquareOfLeaves square;
    square.leaves.resize(DataCompiler::kLeafSplitThreshold - 1);
    LeafGroups groups;
    GroupLeafTiles(groups, square.leaves);

    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], Names(square.leaves));
}

TEST(LeafGroupTest, EqualBoxesCannotBeSeparated)
{
    std::vector<SGeodeInfo> leaves;
    for (int i = 0; i < 200; ++i) {
        leaves.push_back(Leaf("leaf" + std::to_string(i), 3.0f, 4.0f, 7.0f, 9.0f));
    }
    LeafGroups groups;
    GroupLeafTiles(groups, leaves);

    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], Names(leaves));
}

TEST(LeafGroupTest, SpreadLeavesSplitIntoQuadrantsInOrder)
{
    SquareOfLeaves square;
    LeafGroups groups = {{"earlier"}};
    GroupLeafTiles(groups, square.leaves);

    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0], std::vector<std::string>{"earlier"});
    EXPECT_EQ(groups[1], square.byQuadrant[kLowerLeft]);
    EXPECT_EQ(groups[2], square.byQuadrant[kUpperLeft]);
    EXPECT_EQ(groups[3], square.byQuadrant[kLowerRight]);
    EXPECT_EQ(groups[4], square.byQuadrant[kUpperRight]);
}

TEST(LeafGroupTest, LeafOnCentreLineGoesToFirstQuadrantItTouches)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        SGeodeInfo leaf;
        Quadrant expected;
    };
    const Case cases[] = {
        {"bottom edge on horizontal line, left", Leaf("extra", 10, 50, 20, 60), kLowerLeft},
        {"left edge on vertical line, below", Leaf("extra", 50, 10, 60, 20), kLowerLeft},
        {"left edge on vertical line, above", Leaf("extra", 50, 70, 60, 80), kUpperLeft},
        {"bottom edge on horizontal line, right", Leaf("extra", 70, 50, 80, 60), kLowerRight},
        {"corner on the centre", Leaf("extra", 50, 50, 60, 60), kLowerLeft},
        {"inverted box inside the lower left", Leaf("extra", 20, 20, 10, 30), kUpperRight},
        {"NaN bound inside the lower left", Leaf("extra", nan, 20, 10, 30), kUpperRight},
    };
    for (const Case& leafCase : cases) {
        SCOPED_TRACE(leafCase.name);
        SquareOfLeaves square;
        square.leaves.push_back(leafCase.leaf);
        LeafGroups groups;
        GroupLeafTiles(groups, square.leaves);

        ASSERT_EQ(groups.size(), 4u);
        EXPECT_EQ(groups[leafCase.expected].back(), "extra");
        EXPECT_EQ(groups[leafCase.expected].size(), 65u);
    }
}

TEST(LeafGroupTest, LargeQuadrantSplitsAgainDepthFirst)
{
    // 256 leaves inside the lower left quadrant of the whole, one leaf in its upper right.
    SquareOfLeaves inner;
    std::vector<SGeodeInfo> leaves;
    for (SGeodeInfo leaf : inner.leaves) {
        leaf.boundingBox.set(leaf.boundingBox._min * 0.4f, leaf.boundingBox._max * 0.4f);
        leaves.push_back(leaf);
    }
    leaves.push_back(Leaf("far", 90, 90, 100, 100));
    LeafGroups groups;
    GroupLeafTiles(groups, leaves);

    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0], inner.byQuadrant[kLowerLeft]);
    EXPECT_EQ(groups[1], inner.byQuadrant[kUpperLeft]);
    EXPECT_EQ(groups[2], inner.byQuadrant[kLowerRight]);
    EXPECT_EQ(groups[3], inner.byQuadrant[kUpperRight]);
    EXPECT_EQ(groups[4], std::vector<std::string>{"far"});
}

TEST(LeafGroupTest, AllInvalidBoxesGiveOneGroup)
{
    std::vector<SGeodeInfo> leaves(250);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        leaves[i].fileName = "leaf" + std::to_string(i);
    }
    LeafGroups groups;
    GroupLeafTiles(groups, leaves);

    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], Names(leaves));
}

// ---- Collection over a Data folder ---------------------------------------------

osg::ref_ptr<osg::Geode> MakeGeode(float x, float y)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(x, y, 0.0f));
    vertices->push_back(osg::Vec3(x + 1.0f, y, 0.0f));
    vertices->push_back(osg::Vec3(x, y + 1.0f, 1.0f));
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    return geode;
}

// Writes tileFolder/tile.osgb, a paged node whose second range names the leaf file beside it.
void WriteTileFiles(const std::filesystem::path& tileFolder, const std::string& tile,
                    const std::string& leafFile, const osg::Node& leaf)
{
    std::filesystem::create_directories(tileFolder);
    ASSERT_TRUE(osgDB::writeNodeFile(leaf, (tileFolder / leafFile).string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(MakeGeode(0.0f, 0.0f), 0.0f, 100.0f);
    root->setFileName(1, leafFile);
    root->setRange(1, 100.0f, std::numeric_limits<float>::max());
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (tileFolder / (tile + ".osgb")).string()));
}

void WriteTile(const std::filesystem::path& folder, const std::string& tile, const std::string& leafFile,
               const osg::Node& leaf)
{
    WriteTileFiles(folder / tile, tile, leafFile, leaf);
}

TEST(LeafCollectionTest, CollectsGroupsOfEveryTileAndEmptyGroupForPlainFile)
{
    TestSupport::TempDir dir;
    const std::filesystem::path data = dir.Path() / "Data";
    WriteTile(data, "A", "a.osgb", *MakeGeode(1.0f, 2.0f));
    osg::ref_ptr<osg::Group> twoGeodes = new osg::Group;
    twoGeodes->addChild(MakeGeode(5.0f, 5.0f));
    twoGeodes->addChild(MakeGeode(7.0f, 7.0f));
    WriteTile(data, "B", "b.osgb", *twoGeodes);
    TestSupport::WriteFile(data / "notes.txt", "not a tile");

    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<DataCompiler::SOrthophotoProgress> reports;
    LeafGroups groups;
    const std::string tilesFolder = dir.Prefix() + "Data/";
    DataCompiler::CollectLeafGroups(groups, tilesFolder,
                                    [&](const DataCompiler::SOrthophotoProgress& progress) {
                                        if (inside.fetch_add(1) != 0) {
                                            overlapped = true;
                                        }
                                        reports.push_back(progress);
                                        inside.fetch_sub(1);
                                    });

    std::sort(groups.begin(), groups.end());
    const LeafGroups expected = {
        {}, {tilesFolder + "A/a.osgb"}, {tilesFolder + "B/b.osgb", tilesFolder + "B/b.osgb"}};
    EXPECT_EQ(groups, expected);

    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(reports.size(), 3u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].stage, DataCompiler::EOrthophotoStage::CollectLeaves);
        EXPECT_EQ(reports[i].done, i + 1);
        EXPECT_EQ(reports[i].total, 3u);
    }
}

TEST(LeafCollectionTest, MissingFolderLeavesGroupsAsTheyWere)
{
    TestSupport::TempDir dir;
    LeafGroups groups = {{"kept"}};
    DataCompiler::CollectLeafGroups(groups, dir.Prefix() + "Missing/");
    EXPECT_EQ(groups, (LeafGroups{{"kept"}}));
}

TEST(LeafCollectionTest, LeafPathKeepsFolderSeparatorAndAddsSlashAfterTile)
{
    TestSupport::TempDir dir;
    // Here a backslash is an ordinary character: the listing sees the entry A in the folder
    // "Data\", and the tile's files lie in the folder "Data\A".
    std::filesystem::create_directories(dir.Path() / "Data\\" / "A");
    WriteTileFiles(dir.Path() / "Data\\A", "A", "a.osgb", *MakeGeode(1.0f, 2.0f));

    LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dir.Prefix() + "Data\\");

    EXPECT_EQ(groups, (LeafGroups{{dir.Prefix() + "Data\\A/a.osgb"}}));
}

}  // namespace
