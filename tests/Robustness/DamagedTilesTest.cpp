// Damaged and hostile tile files in a dataset: files cut short, files that make OpenSceneGraph's
// reader crash, loop or claim all memory, and trees whose links fan out or run in a cycle. Every
// run through `vantrel tiles` and `vantrel ortho` ends by itself, draws every good tile and names
// the damaged file; a damaged file among a group's files loses only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osgDB/Options>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <thread>
#include <vector>

#include "DataCompiler/CompilerText.h"
#include "Platform/Platform.h"
#include "SampleDataset.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"
#include "Scene/SceneText.h"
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

// An orthophoto run that keeps its tile images, expected to end with `exitCode` and `tiles` of them
// drawn.
TestSupport::ToolResult RunOrtho(const SSampleDataset& dataset, const fs::path& out, std::size_t tiles,
                                 int exitCode = 0)
{
    TestSupport::ToolResult ortho = TestSupport::RunTool(
        {"ortho", dataset.root.string(), out.string(), "--resolution", "0.5", "--keep-temp"});
    EXPECT_EQ(ortho.exitCode, exitCode) << ortho.err;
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
        for (const std::size_t length : {std::size_t{0}, std::size_t{64}, std::size_t{4096},
                                         std::size_t{26377}, std::size_t{40000}, whole.size() - 1}) {
            inputs.push_back(
                {"real tile cut to " + std::to_string(length) + " bytes", whole.substr(0, length)});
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
        // Every tile is drawn, but the damaged leaf's tile only by its coarser level: the map is
        // partial, and the run says so and fails.
        const fs::path out = dir.Path() / "out";
        const TestSupport::ToolResult ortho = RunOrtho(dataset, out, SSampleDataset::kTiles, 1);
        EXPECT_TRUE(fs::exists(out / "0image.png"));
        // named once by the checker, though the inspection and the tile pass both meet it, and
        // once as the file its tile is drawn without
        EXPECT_EQ(CountOf(ortho.err, ConsoleText::kSkippedSceneFile + ("'" + damaged.string())), 1u)
            << ortho.err;
        EXPECT_EQ(CountOf(ortho.err, ConsoleText::kTileDrawnWithout + damaged.string()), 1u) << ortho.err;
        EXPECT_EQ(CountOf(ortho.err, damaged.string()), 2u) << ortho.err;
        EXPECT_TRUE(ortho.err.find("; 1 file skipped") != std::string::npos) << ortho.err;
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
    return osgDB::Registry::instance()
        ->readNode(node.getDatabasePath() + node.getFileName(1), options, false)
        .getNode();
}

TEST(DamagedTiles, LevelsAViewerPagesInAreCheckedToo)
{
    TestSupport::TempDir dir;
    const std::string damaged = dir.Prefix() + "damaged.osgb";
    fs::copy_file(
        fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-reader/crashes-reading-a-geometry.osgb",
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

const fs::path kCrashingScene =
    fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-reader/crashes-reading-a-geometry.osgb";

// Sets an environment variable for the tool runs of one test, and puts the old value back.
using TestSupport::ScopedEnvironment;

// A shell script standing in for the checker.
std::string WriteScript(const fs::path& path, const std::string& body)
{
    TestSupport::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

std::string RealChecker() { return Platform::ExecutableFolder() + Vantrel::kCheckerName; }

struct SBrokenChecker {
    const char* name;
    // The checker to name, made in `folder`.
    std::string (*make)(const fs::path& folder);
    const char* fault;
    // The start limit: one second only where the checker never answers, so that a loaded machine
    // cannot turn a late wrong answer into a slow start.
    const char* startSeconds = "20";
};

TEST(DamagedTiles, WithoutAWorkingCheckerTheToolRefusesToReadTilesUnlessUnchecked)
{
    const SBrokenChecker cases[] = {
        {"missing", [](const fs::path& folder) { return (folder / "no-such-checker").string(); },
         ConsoleText::kCheckerNotExecutable},
        {"not a checker", [](const fs::path&) { return std::string("/bin/true"); },
         ConsoleText::kCheckerNotAChecker},
        {"answers something else",
         [](const fs::path& folder) {
             return WriteScript(folder / "chatty",
                                "echo 'hello, this is not a scene file checker' >&3; sleep 5");
         },
         ConsoleText::kCheckerNotAChecker},
        {"never starts", [](const fs::path& folder) { return WriteScript(folder / "slow", "exec sleep 30"); },
         ConsoleText::kCheckerSlowStart, "1"},
    };
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    for (const SBrokenChecker& broken : cases) {
        SCOPED_TRACE(broken.name);
        const ScopedEnvironment startLimit(Vantrel::kStartSecondsVariable, broken.startSeconds);
        const ScopedEnvironment checker(Vantrel::kCheckerVariable, broken.make(dir.Path()));

        const TestSupport::ToolResult tiles = TestSupport::RunTool({"tiles", dataset.RootFile()});
        EXPECT_EQ(tiles.exitCode, 1) << tiles.err;
        EXPECT_EQ(tiles.out, "");
        ASSERT_EQ(TestSupport::Lines(tiles.err).size(), 1u) << tiles.err;
        EXPECT_NE(tiles.err.find(broken.fault), std::string::npos) << tiles.err;
        EXPECT_NE(tiles.err.find("--unchecked"), std::string::npos) << tiles.err;

        const fs::path out = dir.Path() / "out";
        const TestSupport::ToolResult ortho =
            TestSupport::RunTool({"ortho", dataset.root.string(), out.string(), "--resolution", "0.5"});
        EXPECT_EQ(ortho.exitCode, 1) << ortho.err;
        EXPECT_NE(ortho.err.find(broken.fault), std::string::npos) << ortho.err;
        EXPECT_FALSE(fs::exists(out / "0image.png"));

        const TestSupport::ToolResult unchecked =
            TestSupport::RunTool({"tiles", "--unchecked", dataset.RootFile()});
        EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
        EXPECT_EQ(TestSupport::Lines(unchecked.out).size(), dataset.leaves.size()) << unchecked.out;
    }
}

TEST(DamagedTiles, ACheckerSlowToStartIsStartedAgainAndStillProtects)
{
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    fs::copy_file(kCrashingScene, dataset.TileFolder() / dataset.leaves[0],
                  fs::copy_options::overwrite_existing);
    // The first start hangs past the limit; every later one is the real checker. The limit leaves a
    // real start under a sanitizer on a loaded machine seconds to spare.
    const fs::path mark = dir.Path() / "started-once";
    const ScopedEnvironment checker(
        Vantrel::kCheckerVariable,
        WriteScript(dir.Path() / "slow-once", "if [ ! -e '" + mark.string() + "' ]; then touch '" +
                                                  mark.string() + "'; exec sleep 300; fi\nexec '" +
                                                  RealChecker() + "' \"$@\""));
    const ScopedEnvironment startLimit(Vantrel::kStartSecondsVariable, "20");

    const TestSupport::ToolResult tiles = TestSupport::RunTool({"tiles", dataset.RootFile()});
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(tiles.exitCode, 0) << tiles.err;
    EXPECT_EQ(CountOf(tiles.out, dataset.leaves[0]), 0u) << tiles.out;
    EXPECT_EQ(TestSupport::Lines(tiles.out).size(), dataset.leaves.size()) << tiles.out;
    EXPECT_NE(tiles.err.find(ConsoleText::kSceneCrashed), std::string::npos) << tiles.err;
}

// Replaces `target` the way a sync tool does: a copy beside it renamed over it, with the old
// file's modification time given to the new one.
void ReplaceKeepingTime(const fs::path& target, const std::string& bytes)
{
    const fs::file_time_type time = fs::last_write_time(target);
    const fs::path copy = target.string() + ".partial";
    TestSupport::WriteFile(copy, bytes);
    fs::last_write_time(copy, time);
    fs::rename(copy, target);
}

// The crashing scene padded with zeros to `size` bytes: the reader stops before the padding.
std::string CrashingBytesOfSize(std::size_t size)
{
    std::string bytes = TestSupport::ReadFile(kCrashingScene);
    if (bytes.size() < size) {
        bytes.resize(size, '\0');
    }
    return bytes;
}

TEST(DamagedTiles, AFileReplacedBySameSizedCrashingBytesWithItsTimeKeptIsCheckedAgain)
{
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    const fs::path leaf = dataset.TileFolder() / dataset.leaves[0];
    const std::string good = TestSupport::ReadFile(leaf);
    const std::string crashing = CrashingBytesOfSize(good.size());
    ASSERT_EQ(crashing.size(), good.size());
    const fs::file_time_type time = fs::last_write_time(leaf);

    EXPECT_TRUE(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(leaf.string())).valid());
    ReplaceKeepingTime(leaf, crashing);
    ASSERT_EQ(fs::file_size(leaf), good.size());
    ASSERT_EQ(fs::last_write_time(leaf), time);

    // Reading it in this process would end the test program.
    EXPECT_EQ(Vantrel::CheckSceneFile(leaf.string()), Vantrel::ESceneVerdict::Crashed);
    EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(leaf.string())), nullptr);
    std::vector<std::string> group;
    for (const std::string& name : dataset.leaves) {
        group.push_back((dataset.TileFolder() / name).string());
    }
    const osg::ref_ptr<osg::Node> rest = Vantrel::ReadNodeFiles(group);
    ASSERT_TRUE(rest.valid() && rest->asGroup() != nullptr);
    EXPECT_EQ(rest->asGroup()->getNumChildren(), dataset.leaves.size() - 1);

    // The same good bytes again are known, under any name.
    ReplaceKeepingTime(leaf, good);
    EXPECT_EQ(Vantrel::CheckSceneFile(leaf.string()), Vantrel::ESceneVerdict::Whole);
}

TEST(DamagedTiles, FilesSwappedWhileARunReadsThemCostAtMostThemselves)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no display";
    }
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    const fs::path leaf = dataset.TileFolder() / dataset.leaves[0];
    const std::string good = TestSupport::ReadFile(leaf);
    const std::string crashing = CrashingBytesOfSize(good.size());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (std::size_t i = 0; !stop; ++i) {
                ReplaceKeepingTime(leaf, i % 2 == 0 ? crashing : good);
            }
        });
        const fs::path out = dir.Path() / ("out" + std::to_string(run));
        const TestSupport::ToolResult ortho = TestSupport::RunTool(
            {"ortho", dataset.root.string(), out.string(), "--resolution", "0.5", "--keep-temp"});
        stop = true;
        swapper.join();
        ReplaceKeepingTime(leaf, good);
        // A crash ends with 128 + its signal; a leaf found damaged may mark its tile partial.
        EXPECT_LT(ortho.exitCode, 2) << ortho.err;
        EXPECT_EQ(TileImagesIn(out / "temp"), SSampleDataset::kTiles) << ortho.err;
        for (const std::string& line : TestSupport::Lines(ortho.err)) {
            if (line.find(ConsoleText::kSkippedSceneFile) != std::string::npos) {
                EXPECT_NE(line.find(leaf.string()), std::string::npos) << line;
            }
        }
    }
}

// A leaf file holding one geometry of `vertices` vertices, written compressed: all but the first
// triangle's vertices are zero, so the file stays small while its scene fills memory.
void WriteVertexBomb(const fs::path& path, std::size_t vertices, float x)
{
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array(vertices);
    (*points)[0].set(x, 0.0f, 0.0f);
    (*points)[1].set(x + 10.0f, 0.0f, 1.0f);
    (*points)[2].set(x, 10.0f, 2.0f);
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(points);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("Compressor=zlib");
    ASSERT_TRUE(osgDB::writeNodeFile(*geode, path.string(), options.get()));
}

std::size_t PeakResidentKiB()
{
    const std::string status = TestSupport::ReadFile("/proc/self/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Restores the scene memory budget when a test ends.
struct SBudget {
    explicit SBudget(std::uint64_t bytes) : previous(Vantrel::SetSceneMemoryBudget(bytes)) {}
    ~SBudget() { Vantrel::SetSceneMemoryBudget(previous); }
    std::uint64_t previous;
};

TEST(DamagedTiles, ATileWhoseScenesPassTheSceneMemoryBudgetIsLeftOutUnparsed)
{
    // Four leaves of 1.5 million vertices: 18 MB of vertices each, a few kilobytes on disk.
    constexpr std::size_t kVertices = 1500000;
    constexpr int kLeaves = 4;
    // Whole files that take a while to parse on a loaded machine: the default time limit, not the
    // suite's short one for damaged files that loop.
    const ScopedEnvironment checkTime(Vantrel::kCheckSecondsVariable, std::to_string(Vantrel::kCheckSeconds));
    TestSupport::TempDir dir;
    const SSampleDataset dataset(dir.Path() / "ds");
    const fs::path bombTile = dataset.root / "Data" / "Tile_bomb";
    fs::create_directories(bombTile);
    osg::ref_ptr<osg::Group> root = new osg::Group;
    std::vector<std::string> leaves;
    for (int i = 0; i < kLeaves; ++i) {
        const std::string name = "b" + std::to_string(i) + ".osgb";
        WriteVertexBomb(bombTile / name, kVertices, -100.0f + 12.0f * i);
        EXPECT_LT(fs::file_size(bombTile / name), 1u << 20);
        leaves.push_back((bombTile / name).string());
        root->addChild(LinkTo(name, {-100.0f + 12.0f * i, 0, 0}, {-90.0f + 12.0f * i, 10, 2}));
    }
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (bombTile / "Tile_bomb.osgb").string()));

    {
        const SBudget budget(std::uint64_t{32} << 20);
        const std::size_t peakBefore = PeakResidentKiB();
        EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles(leaves)), nullptr);
        // The four scenes together would take 72 MB; none of them was parsed here.
        EXPECT_LT(PeakResidentKiB() - peakBefore, 24u * 1024u);
        // One alone fits.
        EXPECT_TRUE(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles({leaves[0]})).valid());
    }
    EXPECT_TRUE(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles(leaves)).valid());

    if (!TestSupport::HaveRendering()) {
        return;
    }
    const fs::path out = dir.Path() / "out";
    const TestSupport::ToolResult ortho =
        TestSupport::RunTool({"ortho", dataset.root.string(), out.string(), "--resolution", "0.5",
                              "--keep-temp", "--scene-memory", "32"});
    EXPECT_LT(ortho.exitCode, 2) << ortho.err;
    EXPECT_EQ(TileImagesIn(out / "temp"), SSampleDataset::kTiles) << ortho.err;
    EXPECT_EQ(CountOf(ortho.err, ConsoleText::kSceneMemoryBudget), 1u) << ortho.err;
    EXPECT_NE(ortho.err.find("Tile_bomb"), std::string::npos) << ortho.err;
}

const fs::path kCrashingImage =
    fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/image-reader/overruns-a-scanline.hdr";

// A leaf whose triangle is textured with the image file `image`, named, not held, by the scene.
void WriteTexturedLeaf(const fs::path& path, const std::string& image)
{
    osg::ref_ptr<osg::Geode> geode = TestSupport::TriangleGeode({0, 0, 0}, {10, 10, 1});
    osg::ref_ptr<osg::Image> texture = new osg::Image;
    texture->allocateImage(2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    texture->setFileName(image);
    geode->getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(texture.get()));
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=UseExternal");
    ASSERT_TRUE(osgDB::writeNodeFile(*geode, path.string(), options.get()));
}

const osg::Image* TextureOf(const osg::Node& node)
{
    const osg::StateSet* state = node.getStateSet();
    const auto* texture =
        state
            ? dynamic_cast<const osg::Texture2D*>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE))
            : nullptr;
    return texture ? texture->getImage() : nullptr;
}

TEST(DamagedTiles, ACrashingImageCostsOnlyItselfThroughReadImageFileAndAsATexture)
{
    if (TestSupport::kSanitized) {
        // The image reader writes past its block without crashing at once; the checker finds that
        // through glibc's guarded blocks. A sanitizer's allocator takes their place, and the
        // reader's plug-in, built without the sanitizer, writes into that allocator's padding unseen.
        GTEST_SKIP() << "a checker built with a sanitizer cannot see the image reader's writes past a block";
    }
    ASSERT_TRUE(fs::exists(kCrashingImage));
    TestSupport::TempDir dir;
    fs::copy_file(kCrashingImage, dir.Path() / "crash.hdr");
    osg::ref_ptr<osg::Image> pixels = new osg::Image;
    pixels->allocateImage(2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    std::fill(pixels->data(), pixels->data() + pixels->getTotalSizeInBytes(), 200);
    ASSERT_TRUE(Vantrel::WriteImageFile(*pixels, dir.Prefix() + "good.png"));

    // Read in this process either would end the test program.
    EXPECT_EQ(osg::ref_ptr<osg::Image>(Vantrel::ReadImageFile(dir.Prefix() + "crash.hdr")), nullptr);
    const osg::ref_ptr<osg::Image> good = Vantrel::ReadImageFile(dir.Prefix() + "good.png");
    ASSERT_TRUE(good.valid());
    EXPECT_EQ(good->s(), 2);
    EXPECT_EQ(good->data()[0], 200);

    WriteTexturedLeaf(dir.Path() / "crashing.osgb", "crash.hdr");
    WriteTexturedLeaf(dir.Path() / "textured.osgb", "good.png");
    const osg::ref_ptr<osg::Node> both =
        Vantrel::ReadNodeFiles({dir.Prefix() + "crashing.osgb", dir.Prefix() + "textured.osgb"});
    ASSERT_TRUE(both.valid() && both->asGroup() != nullptr);
    ASSERT_EQ(both->asGroup()->getNumChildren(), 2u);
    // The scene naming the crashing image loads without it; the other one keeps its texture.
    const osg::Image* missing = TextureOf(*both->asGroup()->getChild(0));
    EXPECT_TRUE(missing == nullptr || missing->data() == nullptr);
    const osg::Image* loaded = TextureOf(*both->asGroup()->getChild(1));
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->data(), nullptr);
    EXPECT_EQ(loaded->data()[0], 200);
}

}  // namespace
