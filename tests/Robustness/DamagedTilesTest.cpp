// Damaged and hostile tile files in a dataset: files cut short, files that make OpenSceneGraph's
// reader crash, loop or claim all memory, and trees whose links fan out or run in a cycle. Every
// run through `vantrel tiles` and `vantrel ortho` ends by itself, draws every good tile and names
// the damaged file; a damaged file among a group's files loses only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <osg/Geode>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "Platform/ConsoleText.h"
#include "SampleDataset.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRealTile = fs::path(VANTREL_SHARED_FIXTURES_DIR) / "real-osgb/Tile_+003_+003_L18_000.osgb";

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::size_t TileImagesIn(const fs::path& temp)
{
    std::size_t images = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp, error)) {
        const std::string name = entry.path().filename().string();
        images += name.size() > 10 && name.compare(name.size() - 10, 10, "-image.png") == 0 ? 1 : 0;
    }
    return images;
}

// A 2 x 2 sample dataset; each tile is one leaf group of four leaf files.
struct SSampleDataset {
    static constexpr std::size_t kTiles = 4;

    explicit SSampleDataset(const fs::path& folder) : root(folder)
    {
        Tool::SSampleOptions options;
        options.textureSize = 16;
        options.meshCells = 4;
        options.originX = Tool::DefaultSampleOrigin(options.tileSize);
        options.originY = Tool::DefaultSampleOrigin(options.tileSize);
        Tool::WriteSampleDataset(folder.string(), options);
        tile = Tool::SampleTileName(options, 0, 0);
        for (const fs::directory_entry& entry : fs::directory_iterator(TileFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.find("_L17_") != std::string::npos) {
                leaves.push_back(name);
            }
        }
        std::sort(leaves.begin(), leaves.end());
    }

    fs::path TileFolder() const { return root / "Data" / tile; }
    std::string RootFile() const { return (TileFolder() / (tile + ".osgb")).string(); }

    fs::path root;
    std::string tile;
    std::vector<std::string> leaves;  // file names of the first tile's leaves, in name order
};

// An orthophoto run that keeps its tile images, expected to succeed with `tiles` of them drawn.
TestSupport::ToolResult RunOrtho(const SSampleDataset& dataset, const fs::path& out, std::size_t tiles)
{
    TestSupport::ToolResult ortho = TestSupport::RunTool(
        {"ortho", dataset.root.string(), out.string(), "--resolution", "0.5", "--keep-temp"});
    EXPECT_EQ(ortho.exitCode, 0) << ortho.err;
    EXPECT_EQ(TileImagesIn(out / "temp"), tiles);
    return ortho;
}

struct SDamagedInput {
    std::string name;
    std::string bytes;
};

std::vector<SDamagedInput> DamagedInputs()
{
    std::vector<SDamagedInput> inputs;
    if (TestSupport::HaveRealTileFixtures()) {
        const std::string whole = TestSupport::ReadFile(kRealTile);
        // 26,377 bytes makes the reader crash; the others end inside the header, the texture and
        // the geometry.
        for (const std::size_t length : {std::size_t{0}, std::size_t{64}, std::size_t{4096}, std::size_t{26377},
                                         std::size_t{40000}, whole.size() - 1}) {
            inputs.push_back({"real tile cut to " + std::to_string(length) + " bytes", whole.substr(0, length)});
        }
    }
    const fs::path fuzzed = fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-reader";
    for (const fs::directory_entry& entry : fs::directory_iterator(fuzzed)) {
        inputs.push_back({"fuzzed " + entry.path().filename().string(), TestSupport::ReadFile(entry.path())});
    }
    return inputs;
}

TEST(DamagedTiles, EachRunEndsWithEveryGoodTileDrawnAndTheDamagedFileNamed)
{
    const std::vector<SDamagedInput> inputs = DamagedInputs();
    ASSERT_GE(inputs.size(), 5u) << "no fuzzed reader faults in fuzz/regressions/osgb-reader";
    for (const SDamagedInput& input : inputs) {
        SCOPED_TRACE(input.name);
        TestSupport::TempDir dir;
        const SSampleDataset dataset(dir.Path() / "ds");
        ASSERT_EQ(dataset.leaves.size(), 4u);
        const fs::path damaged = dataset.TileFolder() / dataset.leaves[0];
        TestSupport::WriteFile(damaged, input.bytes);

        // The coarse level stands in for the damaged leaf; the three good leaves are listed.
        const TestSupport::ToolResult tiles = TestSupport::RunTool({"tiles", dataset.RootFile()});
        EXPECT_EQ(tiles.exitCode, 0) << tiles.err;
        EXPECT_EQ(TestSupport::Lines(tiles.out).size(), 4u) << tiles.out;
        EXPECT_EQ(CountOf(tiles.out, dataset.leaves[0]), 0u) << tiles.out;
        for (std::size_t i = 1; i < dataset.leaves.size(); ++i) {
            EXPECT_EQ(CountOf(tiles.out, dataset.leaves[i] + " "), 1u) << tiles.out;
        }
        EXPECT_EQ(CountOf(tiles.err, damaged.string()), 1u) << tiles.err;

        if (!TestSupport::HaveRendering()) {
            continue;
        }
        const fs::path out = dir.Path() / "out";
        const TestSupport::ToolResult ortho = RunOrtho(dataset, out, SSampleDataset::kTiles);
        EXPECT_TRUE(fs::exists(out / "0image.png"));
        // named once, though the inspection and the tile pass both meet it
        EXPECT_EQ(CountOf(ortho.err, damaged.string()), 1u) << ortho.err;
    }
}

// A paged node whose coarse child is a triangle at `low`..`high`, naming `finer` for range 1.
osg::ref_ptr<osg::PagedLOD> LinkTo(const std::string& finer, const osg::Vec3f& low, const osg::Vec3f& high)
{
    osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
    lod->addChild(TestSupport::TriangleGeode(low, high), 0.0f, 100.0f);
    lod->setFileName(1, finer);
    lod->setRange(1, 100.0f, 1000.0f);
    return lod;
}

TEST(DamagedTiles, FanOutAndCycleOfLinksEndAndTheTileIsDrawn)
{
    // 32 files, each linking four times to the next (4^30 paths), the last linking back to the
    // first; the last one's coarse level is what the walk ends at.
    constexpr int kFiles = 32;
    constexpr int kLinksPerFile = 4;
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    const fs::path fan = dataset.root / "Data" / "Tile_fan";
    fs::create_directories(fan);
    const osg::Vec3f low(-20.0f, 60.0f, 1.0f);
    const osg::Vec3f high(20.0f, 100.0f, 2.0f);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = i == 0 ? "Tile_fan.osgb" : "f" + std::to_string(i) + ".osgb";
        osg::ref_ptr<osg::Group> file = new osg::Group;
        if (i + 1 < kFiles) {
            for (int link = 0; link < kLinksPerFile; ++link) {
                file->addChild(LinkTo("f" + std::to_string(i + 1) + ".osgb", low, high));
            }
        } else {
            file->addChild(LinkTo("Tile_fan.osgb", low, high));
        }
        ASSERT_TRUE(osgDB::writeNodeFile(*file, (fan / name).string()));
    }

    const TestSupport::ToolResult tiles = TestSupport::RunTool({"tiles", (fan / "Tile_fan.osgb").string()});
    EXPECT_EQ(tiles.exitCode, 0) << tiles.err;
    EXPECT_EQ(tiles.out, "f31.osgb -20 60 1 20 100 2\n");

    if (!TestSupport::HaveRendering()) {
        return;
    }
    RunOrtho(dataset, dir.Path() / "out", SSampleDataset::kTiles + 1);
}

TEST(DamagedTiles, DamagedFileAmongAGroupLosesOnlyItself)
{
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    const fs::path crashing =
        fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-reader/crashes-reading-a-geometry.osgb";
    const fs::path damaged = dataset.TileFolder() / "damaged.osgb";
    fs::copy_file(crashing, damaged);

    std::vector<std::string> group;
    for (const std::string& leaf : dataset.leaves) {
        group.push_back((dataset.TileFolder() / leaf).string());
    }
    group.insert(group.begin() + 1, damaged.string());
    EXPECT_EQ(Vantrel::CheckSceneFile(damaged.string()), Vantrel::ESceneVerdict::Crashed);

    const osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
    ASSERT_TRUE(node.valid());
    ASSERT_NE(node->asGroup(), nullptr);
    EXPECT_EQ(node->asGroup()->getNumChildren(), dataset.leaves.size());
    EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(damaged.string())), nullptr);
}

// A viewer's database pager reads a paged node's finer level with the options the node carries.
osg::ref_ptr<osg::Node> PageIn(osg::PagedLOD& node)
{
    const auto* options = dynamic_cast<const osgDB::Options*>(node.getDatabaseOptions());
    return osgDB::Registry::instance()->readNode(node.getDatabasePath() + node.getFileName(1), options, false).getNode();
}

TEST(DamagedTiles, LevelsAViewerPagesInAreCheckedToo)
{
    TestSupport::TempDir dir;
    const std::string damaged = dir.Prefix() + "damaged.osgb";
    fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-reader/crashes-reading-a-geometry.osgb",
                  damaged);
    // a good level whose own paged node names the damaged one
    const std::string good = dir.Prefix() + "good.osgb";
    ASSERT_TRUE(osgDB::writeNodeFile(*LinkTo("damaged.osgb", {0, 0, 0}, {1, 1, 1}), good));

    osg::ref_ptr<osg::Group> model = new osg::Group;
    model->addChild(LinkTo(damaged, {0, 0, 0}, {1, 1, 1}));
    model->addChild(LinkTo(good, {0, 0, 0}, {1, 1, 1}));
    Vantrel::CheckPagedReads(*model);

    auto* toDamaged = dynamic_cast<osg::PagedLOD*>(model->getChild(0));
    auto* toGood = dynamic_cast<osg::PagedLOD*>(model->getChild(1));
    ASSERT_TRUE(toDamaged && toGood);
    EXPECT_EQ(PageIn(*toDamaged), nullptr);
    const osg::ref_ptr<osg::Node> level = PageIn(*toGood);
    ASSERT_TRUE(level.valid());
    auto* inner = dynamic_cast<osg::PagedLOD*>(level.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(PageIn(*inner), nullptr);
}

TEST(DamagedTiles, WithoutAChecker_FilesAreReadInTheProcessAfterOneWarning)
{
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    ::setenv(Vantrel::kCheckerVariable, (dir.Path() / "no-such-checker").c_str(), 1);
    const TestSupport::ToolResult tiles = TestSupport::RunTool({"tiles", dataset.RootFile()});
    ::unsetenv(Vantrel::kCheckerVariable);
    EXPECT_EQ(tiles.exitCode, 0) << tiles.err;
    EXPECT_EQ(TestSupport::Lines(tiles.out).size(), dataset.leaves.size()) << tiles.out;
    EXPECT_EQ(CountOf(tiles.err, ConsoleText::kCheckerUnavailable), 1u) << tiles.err;
}

}  // namespace
