// The scenes a run holds at once stay within the scene memory budget, whatever the loading window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "OrthoTestSupport.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"
#include "Scene/SceneText.h"

namespace {

namespace fs = std::filesystem;

// Nine 20 m tiles of four leaves each: more groups than the loading window holds.
Tool::SSampleOptions NineTiles()
{
    Tool::SSampleOptions options;
    options.tilesX = 3;
    options.tilesY = 3;
    options.tileSize = 20.0;
    options.levels = 2;
    options.textureSize = 128;
    options.meshCells = 16;
    options.seed = 5;
    return options;
}

// What one run leaves behind for the checks. The mosaic stays null when the run wrote no first
// block image, so test it with valid() before use.
struct SRun {
    DataCompiler::SOrthophotoReport report;
    std::vector<std::string> warnings;
    osg::ref_ptr<osg::Image> mosaic;
};

// Runs the whole dataset under one scene budget and gathers its report, warnings and image. The
// test passes 0 for its reference run, which must complete with no tile held back.
SRun RunWithSceneBudget(const fs::path& dataset, const fs::path& output, std::uint64_t budget)
{
    SRun run;
    // Guards the warning list, so that collect may be called from more than one thread.
    std::mutex lock;
    const auto collect = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        run.warnings.push_back(line);
    };
    DataCompiler::SOrthophotoOptions options;
    options.sceneMemoryBudget = budget;
    options.warning = collect;
    // Scene warnings and the run's own warnings go into the same list. The handler refers to this
    // function's locals, so the previous one must be back in place before returning.
    const Vantrel::SceneWarningHandler previous = Vantrel::SetSceneWarningHandler(collect);
    // Three tiles of 20 m at 0.125 m make 480 pixels a side, far below the 8000 limit, so the map
    // fits in one block and 0image.png is all of it.
    DataCompiler::ObliquePhotography2OrthophotoMap(dataset.string() + "/", output.string() + "/", 0.125, 8000,
                                                   "png", true, options, run.report);
    Vantrel::SetSceneWarningHandler(previous);
    if (fs::exists(output / "0image.png")) {
        run.mosaic = osgDB::readImageFile((output / "0image.png").string());
    }
    return run;
}

// Counts warning lines that contain the text; a line that repeats it counts once.
std::size_t WarningsWith(const SRun& run, const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(run.warnings.begin(), run.warnings.end(),
                      [&](const std::string& w) { return w.find(text) != std::string::npos; }));
}

TEST(SceneMemoryRun, ScenesHeldAtOnceStayWithinTheBudgetAndTheMapIsUnchanged)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, NineTiles()).exitCode, 0);
    // What one tile's scenes hold, measured as the run measures them: file by file.
    std::uint64_t largestTile = 0;
    DataCompiler::LeafGroups tiles;
    DataCompiler::CollectLeafGroups(tiles, dataset.string() + "/Data/");
    ASSERT_EQ(tiles.size(), 9u);
    // Each group is one tile, and its size is the sum over its leaves. The largest sum sets the
    // budgets below.
    for (const std::vector<std::string>& leaves : tiles) {
        std::uint64_t tile = 0;
        for (const std::string& leaf : leaves) {
            const osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFile(leaf);
            ASSERT_TRUE(node.valid());
            tile += Vantrel::ParsedMemoryBytes(*node);
        }
        largestTile = std::max(largestTile, tile);
    }
    ASSERT_GT(largestTile, 0u);

    const SRun free = RunWithSceneBudget(dataset, dir.Path() / "free", 0);
    ASSERT_TRUE(free.report.Complete());
    ASSERT_TRUE(free.mosaic.valid());
    EXPECT_GE(free.report.peakSceneBytes, largestTile);

    // Room for one tile and a half: tiles load one or two at a time, never the whole window.
    const std::uint64_t budget = largestTile + largestTile / 2;
    // If the largest tile took 1000 bytes, the budget would be 1500: any single tile fits, but two
    // of the largest do not.
    const SRun bounded = RunWithSceneBudget(dataset, dir.Path() / "bounded", budget);
    EXPECT_TRUE(bounded.report.Complete());
    EXPECT_EQ(bounded.report.tilesRendered, tiles.size());
    EXPECT_TRUE(bounded.report.skippedTiles.empty());
    EXPECT_EQ(WarningsWith(bounded, ConsoleText::kSceneMemoryBudget), 0u);
    EXPECT_GE(bounded.report.peakSceneBytes, largestTile);
    EXPECT_LE(bounded.report.peakSceneBytes, budget);
    ASSERT_TRUE(bounded.mosaic.valid());
    // Equal sizes must be established first, since the byte comparison reads the same length from
    // both images.
    ASSERT_EQ(bounded.mosaic->getTotalSizeInBytes(), free.mosaic->getTotalSizeInBytes());
    EXPECT_EQ(std::memcmp(bounded.mosaic->data(), free.mosaic->data(), free.mosaic->getTotalSizeInBytes()),
              0);

    // Less than one tile: every tile is left out with its warning, and the run still ends.
    const SRun starved = RunWithSceneBudget(dataset, dir.Path() / "starved", largestTile / 2);
    EXPECT_EQ(starved.report.tilesRendered, 0u);
    EXPECT_EQ(starved.report.skippedTiles.size(), tiles.size());
    // Exactly one budget warning per tile, neither missing nor repeated.
    EXPECT_EQ(WarningsWith(starved, ConsoleText::kSceneMemoryBudget), tiles.size());
    // A tile that is refused must not count towards the peak, not even briefly.
    EXPECT_EQ(starved.report.peakSceneBytes, 0u);
}

}  // namespace
