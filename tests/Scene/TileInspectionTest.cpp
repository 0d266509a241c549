/*
 * Builds small trees of tile files in a temporary directory and checks which leaves
 * GetGeodeFileInfo and InspectTileLeaves report for them, under which file name and with which
 * box. The files refer to each other through PagedLOD nodes whose links are relative names. Coarse
 * and finer geometry get different boxes, so a reported box tells which node it came from. Further
 * tests cover links that loop, run very deep or repeat, the number of files read, the library's
 * object cache, and real tiles where those are available.
 */
#include <gtest/gtest.h>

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
#include <thread>
#include <vector>

#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A paged node holding `coarse` in range 0 and naming the given files for ranges 1, 2, ...
osg::ref_ptr<osg::PagedLOD> Paged(osg::Node* coarse, const std::vector<std::string>& finer)
{
    osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
    if (coarse) {
        // The child takes index 0 together with its range, which is why the file names below start
        // at index 1.
        lod->addChild(coarse, 0.0f, 100.0f);
    } else {
        // Without a coarse node, range 0 still exists but has no child, so the node has no
        // geometry of its own.
        lod->setRange(0, 0.0f, 100.0f);
    }
    for (unsigned i = 0; i < finer.size(); ++i) {
        // With finer = {"one.osgb", "two.osgb"}, one.osgb gets index 1 and range 100 to 200, and
        // two.osgb gets index 2 and range 200 to 300.
        lod->setFileName(i + 1, finer[i]);
        lod->setRange(i + 1, 100.0f * static_cast<float>(i + 1), 100.0f * static_cast<float>(i + 2));
    }
    return lod;
}

// Takes raw pointers, so callers may pass get() of a temporary ref_ptr: the temporary lives until
// the end of the full expression, and by then the group holds its own reference.
osg::ref_ptr<osg::Group> GroupOf(std::initializer_list<osg::Node*> children)
{
    osg::ref_ptr<osg::Group> group = new osg::Group;
    for (osg::Node* child : children) {
        group->addChild(child);
    }
    return group;
}

// Gives each test its own directory, in which the files can name each other by bare file name.
class TileTree : public ::testing::Test {
protected:
    // Returns the full path, so the result can go straight to the function under test. It uses
    // EXPECT because ASSERT needs a function that returns void.
    std::string Write(const std::string& name, const osg::Node& node)
    {
        const std::string path = m_dir.Prefix() + name;
        EXPECT_TRUE(osgDB::writeNodeFile(node, path)) << path;
        return path;
    }
    std::string Path(const std::string& name) const { return m_dir.Prefix() + name; }

    TestSupport::TempDir m_dir;
};

// With the default tolerance of 0 the bounds have to match exactly, which suits boxes the tests
// chose themselves. The real tiles pass 1e-3 because their expected values are rounded decimals.
void ExpectRecord(const Vantrel::SGeodeInfo& info, const std::string& name, const osg::Vec3f& low,
                  const osg::Vec3f& high, float tolerance = 0.0f)
{
    EXPECT_EQ(info.fileName, name);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(info.boundingBox._min[i], low[i], tolerance) << name << " min " << i;
        EXPECT_NEAR(info.boundingBox._max[i], high[i], tolerance) << name << " max " << i;
    }
}

TEST_F(TileTree, UnreadableFilesAndBareGeodesGiveNothing)
{
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(Path("missing.osgb"), false).empty());
    // a root Geode, or a Geode in the inspected file itself, has no file name to report
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(
                    Write("leaf.osgb", *TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1})), false)
                    .empty());
    const auto grouped = GroupOf({TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}).get()});
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(Write("grouped.osgb", *grouped), false).empty());
    // A paged node with range 0 alone and no file name has nothing to follow, and its coarse
    // geometry is not reported either.
    const auto singleInRoot = Paged(TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}).get(), {});
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(Write("single.osgb", *singleInRoot), false).empty());
}

TEST_F(TileTree, LeavesOfAFollowedFileCarryItsName)
{
    // Both geodes share one file, so the result has two records with the same name, in the order
    // of the children.
    Write("a.osgb", *GroupOf({TestSupport::TriangleGeode({0, 0, 0}, {1, 2, 3}).get(),
                              TestSupport::TriangleGeode({5, 5, 5}, {6, 7, 8}).get()}));
    // The box from -9 to 9 must not turn up: coarse geometry is not reported when the finer file
    // can be read.
    const std::string root =
        Write("root.osgb", *Paged(TestSupport::TriangleGeode({-9, -9, -9}, {9, 9, 9}).get(), {"a.osgb"}));

    const std::vector<Vantrel::SGeodeInfo> found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 2u);
    ExpectRecord(found[0], "a.osgb", {0, 0, 0}, {1, 2, 3});
    ExpectRecord(found[1], "a.osgb", {5, 5, 5}, {6, 7, 8});

    // For this tree the second argument must not change the result, in content or in order.
    const std::vector<Vantrel::SGeodeInfo> withFlag = Vantrel::GetGeodeFileInfo(root, true);
    ASSERT_EQ(withFlag.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(withFlag[i].fileName, found[i].fileName);
        EXPECT_EQ(withFlag[i].boundingBox._min, found[i].boundingBox._min);
        EXPECT_EQ(withFlag[i].boundingBox._max, found[i].boundingBox._max);
    }
}

TEST_F(TileTree, FollowedGeodeRootIsReportedUnderItsLink)
{
    // Here the root of the followed file is itself the Geode, without a group around it, and it
    // still gets the name from the link that led to it.
    Write("leaf.osgb", *TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}));
    const std::string root =
        Write("root.osgb", *Paged(TestSupport::TriangleGeode({0, 0, 0}, {3, 3, 3}).get(), {"leaf.osgb"}));
    const auto found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "leaf.osgb", {1, 1, 1}, {2, 2, 2});
}

TEST_F(TileTree, MissingFinerLevelFallsBackToTheCoarseGeometry)
{
    // one level down: named after the file that holds the paged node
    Write("mid.osgb", *Paged(TestSupport::TriangleGeode({1, 2, 3}, {4, 5, 6}).get(), {"gone.osgb"}));
    // mid.osgb can be read, so the root's own box of -9 to 9 stays out. Its link to gone.osgb
    // cannot be followed, so the coarse box of mid.osgb stands in.
    const std::string deep =
        Write("root.osgb", *Paged(TestSupport::TriangleGeode({-9, -9, -9}, {9, 9, 9}).get(), {"mid.osgb"}));
    auto found = Vantrel::GetGeodeFileInfo(deep, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "mid.osgb", {1, 2, 3}, {4, 5, 6});

    // referred to from the inspected file: named after the missing file itself
    found = Vantrel::GetGeodeFileInfo(Path("mid.osgb"), false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "gone.osgb", {1, 2, 3}, {4, 5, 6});

    // a coarse level without geometry has no valid bounds to stand in
    const std::string empty = Write("empty.osgb", *Paged(nullptr, {"gone.osgb"}));
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(empty, false).empty());
}

TEST_F(TileTree, OnlyRangeOneIsFollowed)
{
    Write("one.osgb", *TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}));
    Write("two.osgb", *TestSupport::TriangleGeode({7, 7, 7}, {8, 8, 8}));
    // Both finer files exist and can be read, so the absence of the box from 7 to 8 comes from the
    // choice of range 1 and not from a failed read.
    const std::string root = Write("root.osgb", *Paged(TestSupport::TriangleGeode({0, 0, 0}, {9, 9, 9}).get(),
                                                       {"one.osgb", "two.osgb"}));
    const auto found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "one.osgb", {1, 1, 1}, {2, 2, 2});
}

TEST_F(TileTree, SingleRangeNodesReportTheirFileOnce)
{
    // Two nodes with a single range each sit in one file, but one record is expected, with the box
    // of the first.
    Write("f.osgb", *GroupOf({Paged(TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}).get(), {}).get(),
                              Paged(TestSupport::TriangleGeode({3, 3, 3}, {4, 4, 4}).get(), {}).get()}));
    // A single range naming a file is reported with the node's own bounds and nothing is
    // loaded; the scene format keeps no children for a named range, so its bounds are empty.
    osg::ref_ptr<osg::PagedLOD> named = new osg::PagedLOD;
    named->addChild(TestSupport::TriangleGeode({5, 5, 5}, {6, 6, 6}).get(), 0.0f, 100.0f, "named.osgb");
    Write("g.osgb", *named);
    // This file exists with a box of its own from 7 to 8, so the test would notice if the walk
    // loaded it.
    Write("named.osgb", *GroupOf({TestSupport::TriangleGeode({7, 7, 7}, {8, 8, 8}).get()}));
    const std::string root =
        Write("root.osgb", *GroupOf({Paged(nullptr, {"f.osgb"}).get(), Paged(nullptr, {"g.osgb"}).get()}));

    const auto found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "f.osgb", {1, 1, 1}, {2, 2, 2});
}

TEST_F(TileTree, LeavesWithoutFiniteBoundsAreLeftOut)
{
    const float inf = std::numeric_limits<float>::infinity();
    osg::ref_ptr<osg::Geode> empty = new osg::Geode;
    empty->addDrawable(new osg::Geometry);
    // The usable geode comes last, which also shows that the walk carries on after the geode
    // without vertices and the one with an infinite bound.
    Write("a.osgb", *GroupOf({empty.get(), TestSupport::TriangleGeode({0, 0, 0}, {inf, 1, 1}).get(),
                              TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}).get()}));
    const std::string root = Write("root.osgb", *Paged(nullptr, {"a.osgb"}));
    const auto found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "a.osgb", {1, 1, 1}, {2, 2, 2});
}

// The leaves the walk reports are GetGeodeFileInfo's; besides them it names the files that gave
// none: a finer level that could not be read, and geometry no grid can place.
TEST_F(TileTree, FilesWithoutALeafOfTheirOwnAreNamedWithTheirFault)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Holds two cases at once: a paged node whose finer file is missing, which gives both a leaf
    // and a fault, and a geode with an infinite bound, which gives a fault alone.
    Write("mid.osgb",
          *GroupOf({Paged(TestSupport::TriangleGeode({1, 2, 3}, {4, 5, 6}).get(), {"gone.osgb"}).get(),
                    TestSupport::TriangleGeode({0, 0, 0}, {-inf, 1, 1}).get()}));
    // 1.5e9 is a finite bound, yet it is expected to count as unusable, so being finite is not
    // enough for a leaf.
    Write("far.osgb", *TestSupport::TriangleGeode({0, 0, 0}, {1, 1.5e9f, 1}));
    Write("self.osgb", *Paged(TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}).get(), {"self.osgb"}));
    const std::string root =
        Write("root.osgb", *GroupOf({Paged(nullptr, {"mid.osgb"}).get(), Paged(nullptr, {"far.osgb"}).get(),
                                     Paged(nullptr, {"self.osgb"}).get()}));

    const Vantrel::STileLeaves found = Vantrel::InspectTileLeaves(root);
    // a link back into the descent is no fault: self.osgb's coarse level is its leaf
    ASSERT_EQ(found.leaves.size(), 2u);
    ExpectRecord(found.leaves[0], "mid.osgb", {1, 2, 3}, {4, 5, 6});
    ExpectRecord(found.leaves[1], "self.osgb", {1, 1, 1}, {2, 2, 2});
    ASSERT_EQ(found.faults.size(), 3u);
    // The order counts as well: the unusable geometry of mid.osgb comes before its unreadable
    // link, although the paged node is the first child. For an unreadable file, fileName is the
    // tile that holds the link and path is the file that could not be read. For unusable bounds
    // both refer to the same file.
    const struct {
        const char* fileName;
        std::string path;
        Vantrel::ELeafFault fault;
    } expected[] = {{"mid.osgb", Path("mid.osgb"), Vantrel::ELeafFault::UnusableBounds},
                    {"mid.osgb", Path("gone.osgb"), Vantrel::ELeafFault::Unreadable},
                    {"far.osgb", Path("far.osgb"), Vantrel::ELeafFault::UnusableBounds}};
    for (std::size_t i = 0; i < found.faults.size(); ++i) {
        EXPECT_EQ(found.faults[i].fileName, expected[i].fileName) << i;
        EXPECT_EQ(found.faults[i].path, expected[i].path) << i;
        EXPECT_EQ(found.faults[i].fault, expected[i].fault) << i;
    }
    const auto leaves = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(leaves.size(), found.leaves.size());
}

TEST_F(TileTree, LinksBackIntoTheDescentAreNotFollowed)
{
    // a file linking to itself, and two files linking to each other
    const std::string self =
        Write("self.osgb", *Paged(TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}).get(), {"self.osgb"}));
    // The link leads to the file being inspected, so it is not opened again and the coarse box
    // stands in under the link's name, as it would for a missing file.
    auto found = Vantrel::GetGeodeFileInfo(self, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "self.osgb", {1, 1, 1}, {2, 2, 2});

    const std::string a =
        Write("a.osgb", *Paged(TestSupport::TriangleGeode({1, 1, 1}, {2, 2, 2}).get(), {"./b.osgb"}));
    // The walk starts from the full path of a.osgb while this link says just "a.osgb", so the two
    // have to be recognised as the same file. The expected name further down keeps "./b.osgb" as
    // the link spells it.
    Write("b.osgb", *Paged(TestSupport::TriangleGeode({3, 3, 3}, {4, 4, 4}).get(), {"a.osgb"}));
    found = Vantrel::GetGeodeFileInfo(a, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "./b.osgb", {3, 3, 3}, {4, 4, 4});
}

// Counts the files the scene reads open while it lives (the library reads each file's bytes
// itself, so a read-file callback of the registry never sees them).
struct CountingReads {
    // Gives the difference from the count at construction, so files read earlier in the process do
    // not matter.
    std::size_t Reads() const { return Vantrel::FilesRead() - before; }
    // Taken when the object is created, so a test has to declare it just before the walk it wants
    // to measure.
    std::size_t before = Vantrel::FilesRead();
};

TEST_F(TileTree, OverlyDeepChainIsCutShort)
{
    // level i holds a leaf at height i and links to level i + 1, far deeper than real tiles
    constexpr int kLevels = 200;
    // The last file, c199.osgb, links to c200.osgb, which is not written. The height z differs per
    // level, so a box identifies the file it came from.
    for (int i = 0; i < kLevels; ++i) {
        const float z = static_cast<float>(i);
        Write("c" + std::to_string(i) + ".osgb",
              *Paged(TestSupport::TriangleGeode({0, 0, z}, {1, 1, z}).get(),
                     {"c" + std::to_string(i + 1) + ".osgb"}));
    }
    const CountingReads counter;
    std::vector<std::string> warnings;
    // The handler refers to the local vector, so the previous one has to be back in place before
    // the test leaves this scope. The ASSERTs come after that for the same reason.
    const Vantrel::SceneWarningHandler previous = Vantrel::SetSceneWarningHandler(
        [&warnings](const std::string& message) { warnings.push_back(message); });
    const auto found = Vantrel::GetGeodeFileInfo(Path("c0.osgb"), false);
    Vantrel::SetSceneWarningHandler(previous);

    EXPECT_GT(counter.Reads(), 0u);
    // Half the chain, 100 reads, is a loose limit: it proves that the walk stopped early without
    // tying the test to the exact depth.
    EXPECT_LT(counter.Reads(), static_cast<std::size_t>(kLevels / 2));
    // The cut is said once, naming the tree.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("chain of links"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(Path("c0.osgb")), std::string::npos) << warnings[0];
    // the level where the walk stopped stands in, as for a missing file
    ASSERT_EQ(found.size(), 1u);
    // The level is worked out from the result, not written down. For a name like "c37.osgb",
    // substr(1) is "37.osgb", stof reads 37 from it, and the box then has to lie at z = 37.
    const std::string& name = found[0].fileName;
    ASSERT_EQ(name.rfind("c", 0), 0u);
    const float level = std::stof(name.substr(1));
    ExpectRecord(found[0], name, {0, 0, level}, {1, 1, level});
}

TEST_F(TileTree, FilesLinkedManyTimesAreReadOnce)
{
    // each file links four times to the next: 4^30 paths through 32 files
    constexpr int kFiles = 32;
    for (int i = 0; i < kFiles; ++i) {
        const std::string next = "c" + std::to_string(i + 1) + ".osgb";
        osg::ref_ptr<osg::Group> file = new osg::Group;
        // The condition on i leaves the last file without links. It gets the one geode instead, so
        // all paths end at the same leaf.
        for (int link = 0; i + 1 < kFiles && link < 4; ++link) {
            file->addChild(Paged(nullptr, {next}));
        }
        if (i + 1 == kFiles) {
            file->addChild(TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}));
        }
        Write("c" + std::to_string(i) + ".osgb", *file);
    }
    const CountingReads counter;
    const auto found = Vantrel::GetGeodeFileInfo(Path("c0.osgb"), false);

    // One read per file, with the inspected c0.osgb included. The leaf also has to appear once,
    // not once for each path that reaches it.
    EXPECT_EQ(counter.Reads(), static_cast<std::size_t>(kFiles));
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], "c" + std::to_string(kFiles - 1) + ".osgb", {0, 0, 0}, {1, 1, 1});
}

TEST_F(TileTree, NodesAreNotLeftInTheObjectCache)
{
    Write("a.osgb", *GroupOf({TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}).get()}));
    const std::string root = Write("root.osgb", *Paged(nullptr, {"a.osgb"}));
    osgDB::Registry* registry = osgDB::Registry::instance();
    osg::ref_ptr<osgDB::Options> saved = registry->getOptions();
    osg::ref_ptr<osgDB::Options> caching = saved ? saved->cloneOptions() : new osgDB::Options;
    // Asks the library to cache whatever is read with the registry's options, so a file that turns
    // up in the cache later means the walk read it with this setting in force.
    caching->setObjectCacheHint(osgDB::Options::CACHE_ALL);
    registry->setOptions(caching.get());

    // Sized before the threads start: each thread writes to its own element and the vector does
    // not grow, so the references they capture stay valid.
    std::vector<std::vector<Vantrel::SGeodeInfo>> results(4);
    std::vector<std::thread> workers;
    for (auto& result : results) {
        workers.emplace_back([&result, &root] { result = Vantrel::GetGeodeFileInfo(root, false); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Looked up before the options are restored and the cache is cleared, and checked after that,
    // so a failure leaves no changed global state for later tests.
    const bool cached = registry->getRefFromObjectCache(root, caching.get()).valid() ||
                        registry->getRefFromObjectCache(Path("a.osgb"), caching.get()).valid();
    registry->setOptions(saved.get());
    registry->clearObjectCache();

    EXPECT_FALSE(cached);
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), 1u);
        ExpectRecord(result[0], "a.osgb", {0, 0, 0}, {1, 1, 1});
    }
}

// One real tile: finer is the file name its range 1 is expected to give, and low and high are the
// bounds of its own coarse geometry.
struct RealTile {
    const char* file;
    const char* finer;
    osg::Vec3f low, high;
};

class RealTiles : public ::testing::TestWithParam<RealTile> {};

// GoogleTest finds this overload through the argument's namespace and shows the file name for a
// parameter instead of its raw bytes.
void PrintTo(const RealTile& tile, std::ostream* os) { *os << tile.file; }

TEST_P(RealTiles, MissingFinerLevelIsNamedAfterItDirectlyAndAfterTheTileOneLevelDown)
{
    // The real files may be absent on a machine, in which case the test counts as skipped and not
    // as failed.
    if (!TestSupport::HaveRealTileFixtures()) {
        GTEST_SKIP() << "no real tile files in " VANTREL_SHARED_FIXTURES_DIR;
    }
    const RealTile& tile = GetParam();
    const std::string fixture = std::string(VANTREL_SHARED_FIXTURES_DIR) + "/real-osgb/" + tile.file;
    // Inspected directly, the tile is the starting file, so its coarse box is reported under the
    // name of the finer file that is missing.
    auto found = Vantrel::GetGeodeFileInfo(fixture, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], tile.finer, tile.low, tile.high, 1e-3f);

    TestSupport::TempDir dir;
    // The tile is copied alone, so the finer file it names is missing from the new directory too.
    fs::copy_file(fixture, dir.Path() / tile.file);
    const std::string root = dir.Prefix() + "root.osgb";
    // One level of links on top changes the name but not the box: Tile_+000_+000.osgb now appears
    // under its own name, where the direct inspection gave Tile_+000_+000_L16_0.osgb.
    ASSERT_TRUE(osgDB::writeNodeFile(*Paged(nullptr, {tile.file}), root));
    found = Vantrel::GetGeodeFileInfo(root, false);
    ASSERT_EQ(found.size(), 1u);
    ExpectRecord(found[0], tile.file, tile.low, tile.high, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealTiles,
                         ::testing::Values(RealTile{"Tile_+000_+000.osgb",
                                                    "Tile_+000_+000_L16_0.osgb",
                                                    {-168.054f, -225.001f, 434.867f},
                                                    {-119.201f, -170.813f, 441.958f}},
                                           RealTile{"Tile_+003_+003_L18_000.osgb",
                                                    "Tile_+003_+003_L19_0000.osgb",
                                                    {-125.126f, -102.078f, 98.9253f},
                                                    {-64.1017f, -59.9337f, 112.506f}}));

}  // namespace
