/*
 * Tests how leaf files are sorted into groups by position, and how the leaves below a folder of
 * tiles are collected. The first half feeds hand-made records, a name and a box each, to
 * GroupLeafTiles and compares names group by group, so the order counts as much as the split. The
 * second half writes real .osgb tiles to a temporary folder, runs CollectLeafGroups over it and
 * checks paths, progress reports, skipped files, warnings and the number of files read. Both
 * functions append to the caller's list of groups, so what is already in it has to survive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "Scene/SceneCheck.h"
#include "support/TestSupport.h"

using DataCompiler::GroupLeafTiles;
using DataCompiler::LeafGroups;
using Vantrel::SGeodeInfo;

namespace {

// The boxes differ in x and y only; z runs from 0 to 1, so a box is valid as long as its x and y
// bounds are in order.
SGeodeInfo Leaf(const std::string& name, float minX, float minY, float maxX, float maxY)
{
    SGeodeInfo leaf;
    leaf.fileName = name;
    leaf.boundingBox.set(minX, minY, 0.0f, maxX, maxY, 1.0f);
    return leaf;
}

// Keeps the order and any duplicates, so comparing the result with a group checks order as well as
// membership.
std::vector<std::string> Names(const std::vector<SGeodeInfo>& leaves)
{
    std::vector<std::string> names;
    for (const SGeodeInfo& leaf : leaves) {
        names.push_back(leaf.fileName);
    }
    return names;
}

// The values double as indexes: byQuadrant is filled by them, and the tests expect GroupLeafTiles
// to append its groups in this same order. Renumbering them would break expressions such as
// groups[leafCase.expected].
enum Quadrant { kLowerLeft, kUpperLeft, kLowerRight, kUpperRight };

// 64 leaves in each quadrant of the square (0, 0)-(100, 100), 5 x 5 boxes on an 8 x 8 grid that
// keeps 10 units away from the centre lines at x = 50 and y = 50. The input interleaves the
// quadrants so that grouping must reorder them.
struct SquareOfLeaves {
    std::vector<SGeodeInfo> leaves;
    // File names of each quadrant in the order they were added, which is the order a group has to
    // keep.
    std::vector<std::string> byQuadrant[4];

    SquareOfLeaves()
    {
        // Exactly the reverse of the enum order, so groups that merely followed the first
        // appearance of each quadrant would come out wrong.
        const Quadrant inputOrder[] = {kUpperRight, kLowerRight, kUpperLeft, kLowerLeft};
        for (int k = 0; k < 64; ++k) {
            for (Quadrant quadrant : inputOrder) {
                const float offsetX = (quadrant == kLowerRight || quadrant == kUpperRight) ? 60.0f : 0.0f;
                const float offsetY = (quadrant == kUpperLeft || quadrant == kUpperRight) ? 60.0f : 0.0f;
                // k % 8 is the column and k / 8 the row: k = 10 gives column 2, row 1, so the
                // lower left box is (10, 5)-(15, 10) and the lower right one (70, 5)-(75, 10). The
                // last column starts at 35 and ends at 40, and the offset of 60 then leaves the
                // band from 40 to 60 free.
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
    // Cuts the 256 leaves to one below the threshold. They are still spread over the quadrants, so
    // it is the count and not the position that keeps them together. This needs a threshold of at
    // most 257; beyond that, resize would add nameless leaves instead of removing some.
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
        // With 200 identical boxes, any split by position puts the whole list into one part again.
        // Grouping has to notice that it made no progress and emit the list as it is, or it would
        // never end.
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
    // The group that is already there has to stay in front, since GroupLeafTiles appends and does
    // not clear.
    LeafGroups groups = {{"earlier"}};
    GroupLeafTiles(groups, square.leaves);

    // One earlier group plus four quadrants of 64 leaves each.
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0], std::vector<std::string>{"earlier"});
    EXPECT_EQ(groups[1], square.byQuadrant[kLowerLeft]);
    EXPECT_EQ(groups[2], square.byQuadrant[kUpperLeft]);
    EXPECT_EQ(groups[3], square.byQuadrant[kLowerRight]);
    EXPECT_EQ(groups[4], square.byQuadrant[kUpperRight]);
}

// The added box stays within (0, 0)-(100, 100), so the centre remains (50, 50). Touching a centre
// line with an edge is enough to belong to the quadrant before it: (50, 10)-(60, 20) meets the
// lower left only with its left edge, yet goes there, because the first match in enum order wins.
// A box whose corner is the centre touches all four and also lands in the lower left. Inverted and
// NaN boxes match no quadrant and end in the last one, the upper right.
TEST(LeafGroupTest, LeafOnCentreLineGoesToFirstQuadrantItTouches)
{
    // Ordered comparisons with NaN are false, so a leaf with such a bound cannot be found to touch
    // a quadrant by comparing bounds.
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
        // Built anew for each case, so that the added leaves do not pile up and the count of 65
        // holds.
        SquareOfLeaves square;
        square.leaves.push_back(leafCase.leaf);
        LeafGroups groups;
        GroupLeafTiles(groups, square.leaves);

        ASSERT_EQ(groups.size(), 4u);
        // The extra leaf is last in the input and a group keeps the input order, so it has to be
        // last in its group too. The 64 + 1 leaves are not split again.
        EXPECT_EQ(groups[leafCase.expected].back(), "extra");
        EXPECT_EQ(groups[leafCase.expected].size(), 65u);
    }
}

TEST(LeafGroupTest, LargeQuadrantSplitsAgainDepthFirst)
{
    // 256 leaves inside the lower left quadrant of the whole, one leaf in its upper right.
    SquareOfLeaves inner;
    std::vector<SGeodeInfo> leaves;
    // The loop variable is a copy, so its box can be scaled while `inner` stays as it was. Scaling
    // by 0.4 shrinks the square to (0, 0)-(40, 40), and the free band from 40 to 60 becomes one
    // from 16 to 24.
    for (SGeodeInfo leaf : inner.leaves) {
        leaf.boundingBox.set(leaf.boundingBox._min * 0.4f, leaf.boundingBox._max * 0.4f);
        leaves.push_back(leaf);
    }
    // Stretches the whole to (0, 0)-(100, 100), with its centre at (50, 50). The 256 scaled leaves
    // end at 40, so they all fall into the lower left, which is then split again about its own
    // centre (20, 20).
    leaves.push_back(Leaf("far", 90, 90, 100, 100));
    LeafGroups groups;
    GroupLeafTiles(groups, leaves);

    ASSERT_EQ(groups.size(), 5u);
    // The four parts of the lower left come before "far" because a quadrant is finished down to
    // its last part before the next one starts.
    EXPECT_EQ(groups[0], inner.byQuadrant[kLowerLeft]);
    EXPECT_EQ(groups[1], inner.byQuadrant[kUpperLeft]);
    EXPECT_EQ(groups[2], inner.byQuadrant[kLowerRight]);
    EXPECT_EQ(groups[3], inner.byQuadrant[kUpperRight]);
    EXPECT_EQ(groups[4], std::vector<std::string>{"far"});
}

TEST(LeafGroupTest, OneRecordPerFileUnitesItsBoxesInFirstOrder)
{
    const std::vector<SGeodeInfo> records = {Leaf("a", 0, 0, 1, 1), Leaf("b", 2, 2, 3, 3),
                                             Leaf("a", 5, 6, 7, 8), Leaf("c", 0, 0, 1, 1),
                                             Leaf("c", 1, 1, 2, 2)};
    // The second argument names files to leave out, so both records of "c" disappear.
    const std::vector<SGeodeInfo> unique = DataCompiler::OneRecordPerFile(records, {"c"});
    ASSERT_EQ(Names(unique), (std::vector<std::string>{"a", "b"}));
    // The boxes of "a", (0, 0, 0)-(1, 1, 1) and (5, 6, 0)-(7, 8, 1), unite to (0, 0, 0)-(7, 8, 1).
    // The file keeps the place of its first record, ahead of "b".
    EXPECT_EQ(unique[0].boundingBox._min, osg::Vec3f(0, 0, 0));
    EXPECT_EQ(unique[0].boundingBox._max, osg::Vec3f(7, 8, 1));
    EXPECT_EQ(unique[1].boundingBox._max, osg::Vec3f(3, 3, 1));
}

TEST(LeafGroupTest, AllInvalidBoxesGiveOneGroup)
{
    // A default osg bounding box is invalid, its minimum above its maximum, so there is no union
    // and no centre to split about. The leaves still have to come out, in one group and in order.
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
    // One triangle with the bounds (x, y, 0)-(x + 1, y + 1, 1), which is enough to give a leaf a
    // valid box.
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
    // ASSERT_TRUE needs a function that returns void. A failure leaves this helper and marks the
    // running test as failed.
    ASSERT_TRUE(osgDB::writeNodeFile(leaf, (tileFolder / leafFile).string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(MakeGeode(0.0f, 0.0f), 0.0f, 100.0f);
    // The name carries no folder, so it has to be resolved against the folder of the root file.
    // Range 1 has a file name but no child, which makes it data to be paged in.
    root->setFileName(1, leafFile);
    root->setRange(1, 100.0f, std::numeric_limits<float>::max());
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (tileFolder / (tile + ".osgb")).string()));
}

void WriteTile(const std::filesystem::path& folder, const std::string& tile, const std::string& leafFile,
               const osg::Node& leaf)
{
    // Gives the layout folder/tile/tile.osgb, where the root file bears the name of its folder.
    WriteTileFiles(folder / tile, tile, leafFile, leaf);
}

TEST(LeafCollectionTest, CollectsGroupsOfEveryTileAndEmptyGroupForPlainFile)
{
    TestSupport::TempDir dir;
    const std::filesystem::path data = dir.Path() / "Data";
    // The temporary ref_ptr keeps the geode alive until the call has returned.
    WriteTile(data, "A", "a.osgb", *MakeGeode(1.0f, 2.0f));
    osg::ref_ptr<osg::Group> twoGeodes = new osg::Group;
    twoGeodes->addChild(MakeGeode(5.0f, 5.0f));
    twoGeodes->addChild(MakeGeode(7.0f, 7.0f));
    WriteTile(data, "B", "b.osgb", *twoGeodes);
    // A plain file is an entry of the folder as well: it gives an empty group and a progress
    // report of its own, hence three reports for two tiles.
    TestSupport::WriteFile(data / "notes.txt", "not a tile");

    // Counts the calls that are in the callback right now. When fetch_add returns anything but 0,
    // a second call has come in before the first one left. `reports` has no lock and relies on the
    // same rule.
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

    // The test does not depend on the order in which the entries finish. After sorting, the empty
    // group is first, because an empty vector sorts before any other.
    std::sort(groups.begin(), groups.end());
    // b.osgb holds two Geodes but is one file to load
    const LeafGroups expected = {{}, {tilesFolder + "A/a.osgb"}, {tilesFolder + "B/b.osgb"}};
    EXPECT_EQ(groups, expected);

    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(reports.size(), 3u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].stage, DataCompiler::EOrthophotoStage::CollectLeaves);
        // The count has to rise by one with each report, 1, 2, 3, and not merely end at the total.
        EXPECT_EQ(reports[i].done, i + 1);
        EXPECT_EQ(reports[i].total, 3u);
    }
}

// Collects the tiles of `tilesFolder`, with a recorder whose warnings land in `warnings`.
DataCompiler::SOrthophotoReport CollectRecorded(LeafGroups& groups, const std::string& tilesFolder,
                                                std::vector<std::string>& warnings)
{
    // The lambda refers to the caller's `warnings`, which outlives the recorder, a local of this
    // function.
    DataCompiler::CRunRecorder recorder(
        [&warnings](const std::string& warning) { warnings.push_back(warning); });
    DataCompiler::CollectLeafGroups(groups, tilesFolder, DataCompiler::ProgressFn{}, &recorder);
    // Comes after the collection, when the number of files that one warning sums up is final.
    recorder.DeliverWarnings();
    return recorder.TakeReport();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A tile whose middle level names thousands of finer files that are all missing: each stands in
// with the middle level's geometry under that level's name, which must be loaded once, not once
// per missing file.
TEST(LeafCollectionTest, ThousandsOfMissingFinerLevelsGiveOneLeafPathReadOnce)
{
    constexpr int kMissing = 3000;
    TestSupport::TempDir dir;
    const std::filesystem::path tile = dir.Path() / "Data" / "T";
    osg::ref_ptr<osg::Group> middle = new osg::Group;
    for (int i = 0; i < kMissing; ++i) {
        osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
        // Spreads the triangles over a grid of 60 columns and 50 rows: i = 125 gives (5, 2).
        lod->addChild(MakeGeode(static_cast<float>(i % 60), static_cast<float>(i / 60)), 0.0f, 100.0f);
        lod->setFileName(1, "gone" + std::to_string(i) + ".osgb");
        lod->setRange(1, 100.0f, 1000.0f);
        middle->addChild(lod);
    }
    WriteTileFiles(tile, "T", "middle.osgb", *middle);

    // FilesRead is a running total that other tests in the same process may have raised, so only
    // the difference around the call counts.
    const std::size_t readsBefore = Vantrel::FilesRead();
    LeafGroups groups;
    std::vector<std::string> warnings;
    const std::string tilesFolder = dir.Prefix() + "Data/";
    const DataCompiler::SOrthophotoReport report = CollectRecorded(groups, tilesFolder, warnings);
    const std::size_t reads = Vantrel::FilesRead() - readsBefore;

    // the root and the middle level; missing files are never handed to the reader
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(groups, (LeafGroups{{tilesFolder + "T/middle.osgb"}}));
    // every missing file is in the report, one warning names the first and counts the rest
    ASSERT_EQ(report.skippedFiles.size(), static_cast<std::size_t>(kMissing));
    EXPECT_EQ(report.skippedFiles[0].path, tilesFolder + "T/gone0.osgb");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(Contains(warnings[0], tilesFolder + "T/gone0.osgb")) << warnings[0];
    // 3000 missing files less the one that is named leave 2999, so this text has to change along
    // with kMissing.
    EXPECT_TRUE(Contains(warnings[0], "and 2999 more files like it")) << warnings[0];
    EXPECT_TRUE(Contains(warnings[0], tilesFolder + "T/T.osgb")) << warnings[0];
}

// A triangle from (x, y, 0) to (x + size, y + size, 1), its far corner replaced by `far` when given.
osg::ref_ptr<osg::Geode> Triangle(float x, float y, float size, const osg::Vec3f* far = nullptr)
{
    return TestSupport::TriangleGeode(osg::Vec3f(x, y, 0.0f),
                                      far ? *far : osg::Vec3f(x + size, y + size, 1.0f));
}

TEST(LeafCollectionTest, LeavesWithBoundsNoGridCanPlaceAreLeftOutAndNamed)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct SFarLeaf {
        const char* what;
        osg::Vec3f far;
    };
    // One bound that is not finite, one that is finite but too large, and one that is too low in
    // z, so height is checked as well as the ground plan.
    const SFarLeaf cases[] = {
        {"infinite x", osg::Vec3f(inf, 1.0f, 1.0f)},
        {"beyond 1e9", osg::Vec3f(2.0e9f, 1.0f, 1.0f)},
        {"far below", osg::Vec3f(1.0f, 1.0f, -3.0e9f)},
    };
    for (const SFarLeaf& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        const std::filesystem::path tile = dir.Path() / "Data" / "T";
        std::filesystem::create_directories(tile);
        // good.osgb, bad.osgb (one good Geode and one far one: the file is left out whole) and
        // also.osgb, each linked from the root
        ASSERT_TRUE(osgDB::writeNodeFile(*Triangle(0, 0, 1), (tile / "good.osgb").string()));
        osg::ref_ptr<osg::Group> bad = new osg::Group;
        bad->addChild(Triangle(2, 0, 1));
        bad->addChild(Triangle(2, 0, 1, &c.far));
        ASSERT_TRUE(osgDB::writeNodeFile(*bad, (tile / "bad.osgb").string()));
        ASSERT_TRUE(osgDB::writeNodeFile(*Triangle(4, 0, 1), (tile / "also.osgb").string()));
        osg::ref_ptr<osg::Group> root = new osg::Group;
        // Good, bad, also is not the alphabetical order. The expected group "good", "also"
        // therefore shows that the order of the links is kept once bad.osgb is taken out.
        for (const char* leaf : {"good.osgb", "bad.osgb", "also.osgb"}) {
            osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
            // Coarse geometry held in the root itself. It does not stand in for bad.osgb as it
            // would for a missing file: T.osgb is not in the expected group.
            lod->addChild(Triangle(0, 0, 5), 0.0f, 100.0f);
            lod->setFileName(1, leaf);
            lod->setRange(1, 100.0f, 1000.0f);
            root->addChild(lod);
        }
        ASSERT_TRUE(osgDB::writeNodeFile(*root, (tile / "T.osgb").string()));

        LeafGroups groups;
        std::vector<std::string> warnings;
        const std::string tilesFolder = dir.Prefix() + "Data/";
        const DataCompiler::SOrthophotoReport report = CollectRecorded(groups, tilesFolder, warnings);

        EXPECT_EQ(groups, (LeafGroups{{tilesFolder + "T/good.osgb", tilesFolder + "T/also.osgb"}}));
        ASSERT_EQ(report.skippedFiles.size(), 1u);
        EXPECT_EQ(report.skippedFiles[0].path, tilesFolder + "T/bad.osgb");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(Contains(warnings[0], tilesFolder + "T/bad.osgb")) << warnings[0];
        EXPECT_TRUE(Contains(warnings[0], "bounds")) << warnings[0];
    }
}

TEST(LeafCollectionTest, MissingFolderLeavesGroupsAsTheyWere)
{
    TestSupport::TempDir dir;
    // The earlier group has to survive, and the absent folder must not add an empty group as a
    // plain file would. The progress function and the recorder are optional and left out here.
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

    // The folder text and the entry name are joined as they stand, "Data\" and "A", and a slash
    // follows only after the tile name. A slash put between them would lead to the empty folder A
    // inside "Data\", where there is no root file.
    EXPECT_EQ(groups, (LeafGroups{{dir.Prefix() + "Data\\A/a.osgb"}}));
}

}  // namespace
