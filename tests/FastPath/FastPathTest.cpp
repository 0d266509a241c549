#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <sstream>
#include <string>
#include <vector>

#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "DataCompiler/TilePass/PipelinedTilePass.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "OutputComparison.h"
#include "Platform/Platform.h"
#include "Render/ContextRenderer.h"
#include "Render/RendererTesting.h"
#include "Scene/Bounds.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using DataCompiler::LeafGroups;
using DataCompiler::TileIndex;
using FastPathTesting::ComparePixels;
using FastPathTesting::ExpectSameOutputs;
using FastPathTesting::ListFiles;

// A sample dataset of tiles x tiles tiles with 16 leaf files each.
void MakeSample(const TestSupport::TempDir& folder, int tiles)
{
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", folder.Prefix() + "ds", "--tiles", std::to_string(tiles),
                              std::to_string(tiles), "--levels", "3", "--texture", "64", "--mesh", "8"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// One group per tile: the full paths of its leaf files, in the order the tile lists them.
LeafGroups TileGroups(const std::string& tilesFolder)
{
    LeafGroups groups;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(tilesFolder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::vector<std::string> group;
        for (const Vantrel::SGeodeInfo& leaf :
             Vantrel::GetGeodeFileInfo(tilesFolder + name + "/" + name + ".osgb", false)) {
            group.push_back(tilesFolder + name + "/" + leaf.fileName);
        }
        groups.push_back(group);
    }
    return groups;
}

// The tile key of a group, from its loaded bounds.
std::string FormatKeyOfGroup(const std::vector<std::string>& group, double resolution)
{
    osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
    DataCompiler::TileRect rect;
    if (!node.valid() ||
        !DataCompiler::ComputeTileRect(Vantrel::ComputeBoundingBox(node), resolution, rect)) {
        return "no rectangle";
    }
    return DataCompiler::FormatTileKey(rect);
}

struct SPassRun {
    TileIndex index;
    std::vector<DataCompiler::SOrthophotoProgress> reports;
    std::vector<std::string> warnings;
    // Tiles the run report names as left out.
    std::vector<DataCompiler::SSkippedTile> skipped;
    // Tile images on disk when the pass reported its last group done.
    std::size_t filesAtLastReport = 0;
};

SPassRun RunPass(bool pipelined, const LeafGroups& groups, double resolution, const std::string& outputFolder,
                 const DataCompiler::TilePassPipeline& pipeline = DataCompiler::DefaultTilePassPipeline())
{
    fs::create_directories(outputFolder + "temp");
    SPassRun run;
    const DataCompiler::ProgressFn progress =
        [&run, &outputFolder](const DataCompiler::SOrthophotoProgress& report) {
            run.reports.push_back(report);
            if (report.done == report.total) {
                run.filesAtLastReport = ListFiles(outputFolder).size();
            }
        };
    const DataCompiler::WarningFn warning = [&run](const std::string& text) { run.warnings.push_back(text); };
    DataCompiler::CRunRecorder recorder;
    DataCompiler::TileAdmission admission;
    admission.recorder = &recorder;
    if (pipelined) {
        DataCompiler::RenderTileImagesPipelined(run.index, groups, resolution, outputFolder, progress,
                                                pipeline, warning, admission);
    } else {
        DataCompiler::RenderTileImages(run.index, groups, resolution, outputFolder, progress, warning,
                                       admission);
    }
    run.skipped = recorder.TakeReport().skippedTiles;
    return run;
}

void ExpectSameRuns(const SPassRun& expected, const SPassRun& actual)
{
    EXPECT_EQ(expected.index, actual.index);
    EXPECT_EQ(expected.warnings, actual.warnings);
    ASSERT_EQ(expected.reports.size(), actual.reports.size());
    for (std::size_t i = 0; i < expected.reports.size(); ++i) {
        EXPECT_EQ(expected.reports[i].stage, actual.reports[i].stage) << i;
        EXPECT_EQ(expected.reports[i].done, actual.reports[i].done) << i;
        EXPECT_EQ(expected.reports[i].total, actual.reports[i].total) << i;
    }
}

class FastPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no display";
        }
    }
};

// A pipeline with several renderers side by side and as little room as it can have.
DataCompiler::TilePassPipeline ParallelPipeline(std::size_t renderers)
{
    DataCompiler::TilePassPipeline pipeline;
    pipeline.renderers = renderers;
    pipeline.loaders = 2;
    pipeline.groupsAhead = 1;
    pipeline.writers = 2;
    pipeline.imagesPerWriter = 1;
    return pipeline;
}

// The same on a screen small enough that every tile renders in several rows of pieces of uneven
// size, so its images are streamed band by band.
DataCompiler::TilePassPipeline StreamedPipeline(std::size_t renderers)
{
    DataCompiler::TilePassPipeline pipeline = ParallelPipeline(renderers);
    pipeline.screen = Platform::ScreenSize{37, 23};
    return pipeline;
}

// Groups that load to nothing, repeated groups and groups that share a rectangle with other
// content: the pipelined pass must skip, overwrite and order exactly as the plain one, with one
// renderer as with several finishing in any order.
TEST_F(FastPath, TilePassWritesTheSameIndexAndPixelsAsThePlainPass)
{
    TestSupport::TempDir folder;
    MakeSample(folder, 3);
    const LeafGroups tiles = TileGroups(folder.Prefix() + "ds/Data/");
    ASSERT_EQ(tiles.size(), 9u);
    ASSERT_EQ(tiles[0].size(), 16u);

    // An inner leaf left out keeps the tile's rectangle and leaves a hole in its image.
    std::vector<std::string> holed = tiles[4];
    holed.erase(holed.begin() + 5);
    LeafGroups groups = tiles;
    groups.insert(groups.begin() + 2, std::vector<std::string>{});
    groups.insert(groups.begin() + 3, std::vector<std::string>{folder.Prefix() + "missing.osgb"});
    groups.push_back(holed);
    groups.push_back(tiles[1]);

    const std::string plain = folder.Prefix() + "plain/";
    const SPassRun expected = RunPass(false, groups, 0.25, plain);
    EXPECT_EQ(expected.index.size(), 9u);
    const std::pair<const char*, DataCompiler::TilePassPipeline> pipelines[] = {
        {"default", DataCompiler::DefaultTilePassPipeline()}, {"four renderers", ParallelPipeline(4)}};
    for (const auto& [name, pipeline] : pipelines) {
        SCOPED_TRACE(name);
        const std::string fast = folder.Prefix() + "fast-" + std::to_string(pipeline.renderers) + "/";
        const SPassRun actual = RunPass(true, groups, 0.25, fast, pipeline);
        ExpectSameRuns(expected, actual);
        ExpectSameOutputs(plain, fast);
        // A group counts as rendered once its files are written: nothing is left at 100%.
        EXPECT_EQ(actual.filesAtLastReport, ListFiles(fast).size());
    }

    // Tiles of several rows of pieces come out the same streamed band by band as handed on whole
    // (pieces of another size than the plain pass's may differ at their seams, so the reference
    // renders the same pieces).
    DataCompiler::TilePassPipeline wholeTiles = StreamedPipeline(4);
    wholeTiles.streamLargeTiles = false;
    const std::string whole = folder.Prefix() + "whole-small/";
    const std::string streamed = folder.Prefix() + "streamed-small/";
    const SPassRun wholeRun = RunPass(true, groups, 0.25, whole, wholeTiles);
    ExpectSameRuns(wholeRun, RunPass(true, groups, 0.25, streamed, StreamedPipeline(4)));
    ExpectSameOutputs(whole, streamed);
    EXPECT_TRUE(std::all_of(wholeRun.index.begin(), wholeRun.index.end(), [](const auto& entry) {
        return entry.second.width > 2 * 37 && entry.second.height > 2 * 23;
    }));

    // The same groups with the holed one first: the full tile now wins its files, so the
    // comparison above would have seen writes of one stem landing out of order.
    std::swap(groups[6], groups[groups.size() - 2]);
    const std::string reordered = folder.Prefix() + "reordered/";
    RunPass(true, groups, 0.25, reordered, ParallelPipeline(4));
    bool anyDiffers = false;
    for (const std::string& file : ListFiles(plain)) {
        anyDiffers = anyDiffers || !ComparePixels(fs::path(plain) / file, fs::path(reordered) / file).empty();
    }
    EXPECT_TRUE(anyDiffers);
}

// Real photogrammetry tiles (textured from embedded JPEGs, heights of 98 to 442 m): the fast
// pass, which draws colour and heights at once, writes the pixels of the plain pass's two draws.
TEST_F(FastPath, RealTilesComeOutOfTheFastPassAsOfThePlainOne)
{
    if (!TestSupport::HaveRealTileFixtures()) {
        GTEST_SKIP() << "no real tile files";
    }
    TestSupport::TempDir folder;
    const fs::path fixtures = fs::path(VANTREL_SHARED_FIXTURES_DIR) / "real-osgb";
    const LeafGroups groups = {{(fixtures / "Tile_+000_+000.osgb").string()},
                               {(fixtures / "Tile_+003_+003_L18_000.osgb").string()}};
    const std::string plain = folder.Prefix() + "plain/";
    const SPassRun expected = RunPass(false, groups, 0.05, plain);
    ASSERT_EQ(expected.index.size(), 2u);
    const std::string fast = folder.Prefix() + "fast/";
    ExpectSameRuns(expected, RunPass(true, groups, 0.05, fast, ParallelPipeline(2)));
    ExpectSameOutputs(plain, fast);
    // Most of each tile is drawn: the comparison is of real content.
    for (const auto& entry : expected.index) {
        const osg::ref_ptr<osg::Image> heights = osgDB::readImageFile(fast + entry.first + "-height.png");
        ASSERT_TRUE(heights.valid()) << entry.first;
        std::size_t drawn = 0;
        for (int row = 0; row < heights->t(); ++row) {
            for (int column = 0; column < heights->s(); ++column) {
                drawn += heights->data(column, row)[3] == 255 ? 1 : 0;
            }
        }
        EXPECT_GT(drawn, static_cast<std::size_t>(heights->s()) * heights->t() / 2) << entry.first;
    }
}

// A pipeline of one loader, one writer and no room to spare, and one of more renderers than there
// are groups, must still finish in order.
TEST_F(FastPath, NarrowestAndWidestPipelinesGiveTheSameOutputs)
{
    TestSupport::TempDir folder;
    MakeSample(folder, 2);
    LeafGroups groups = TileGroups(folder.Prefix() + "ds/Data/");
    groups.push_back(groups[0]);
    DataCompiler::TilePassPipeline narrow;
    narrow.renderers = 1;
    narrow.loaders = 1;
    narrow.groupsAhead = 1;
    narrow.writers = 1;
    narrow.imagesPerWriter = 1;
    narrow.pngCompression = 9;
    const std::string plain = folder.Prefix() + "plain/";
    const SPassRun expected = RunPass(false, groups, 0.5, plain);
    for (const DataCompiler::TilePassPipeline& pipeline : {narrow, ParallelPipeline(8)}) {
        const std::string fast = folder.Prefix() + "fast-" + std::to_string(pipeline.renderers) + "/";
        const SPassRun actual = RunPass(true, groups, 0.5, fast, pipeline);
        ExpectSameRuns(expected, actual);
        ExpectSameOutputs(plain, fast);
    }
}

// A render that clears to the viewer's own colour instead of the tile clear colour is rendered
// again; when every render does, the tiles with anything left undrawn are left out, named and
// counted, in both passes alike. Tiles drawn edge to edge show no clear colour to lose.
TEST_F(FastPath, RendersThatLoseTheClearColourAreRepeatedOrTheirTilesLeftOut)
{
    TestSupport::TempDir folder;
    MakeSample(folder, 2);
    const LeafGroups tiles = TileGroups(folder.Prefix() + "ds/Data/");
    LeafGroups groups = {tiles[0], tiles[1], tiles[2]};
    groups[1].erase(groups[1].begin() + 5);
    const std::string clean = folder.Prefix() + "clean/";
    const SPassRun expected = RunPass(false, groups, 0.5, clean);
    ASSERT_EQ(expected.index.size(), 3u);
    ASSERT_TRUE(expected.warnings.empty());
    std::string holedStem;
    for (const auto& entry : expected.index) {
        if (entry.first.find(FormatKeyOfGroup(groups[1], 0.5)) != std::string::npos) {
            holedStem = entry.first;
        }
    }
    ASSERT_FALSE(holedStem.empty());

    // Streamed tiles are rendered in smaller pieces; their reference is handed on whole.
    DataCompiler::TilePassPipeline wholeTiles = StreamedPipeline(3);
    wholeTiles.streamLargeTiles = false;
    const std::string cleanSmall = folder.Prefix() + "clean-small/";
    RunPass(true, groups, 0.5, cleanSmall, wholeTiles);
    for (const char* tag : {"plain", "fast", "streamed"}) {
        SCOPED_TRACE(tag);
        const bool pipelined = std::string(tag) != "plain";
        const bool streaming = std::string(tag) == "streamed";
        const DataCompiler::TilePassPipeline pipeline = streaming ? StreamedPipeline(3) : ParallelPipeline(3);
        Vantrel::Testing::ClearWithViewerDefault(1);
        const SPassRun once = RunPass(pipelined, groups, 0.5, folder.Prefix() + tag + "-once/", pipeline);
        ExpectSameRuns(expected, once);
        ExpectSameOutputs(streaming ? cleanSmall : clean, folder.Prefix() + tag + "-once/");

        Vantrel::Testing::ClearWithViewerDefault(1000000);
        const std::string always = folder.Prefix() + tag + "-always/";
        const SPassRun lost = RunPass(pipelined, groups, 0.5, always, pipeline);
        Vantrel::Testing::ClearWithViewerDefault(0);
        EXPECT_EQ(lost.index, expected.index);
        ASSERT_FALSE(lost.warnings.empty());
        // The warning names the tile and what its check found: heights cleared to the viewer's
        // colour where nothing was drawn.
        const std::string holedWarning = DataCompiler::TileLeftOutWarning(holedStem);
        EXPECT_TRUE(std::any_of(lost.warnings.begin(), lost.warnings.end(),
                                [&holedWarning](const std::string& line) {
                                    return line.rfind(holedWarning + " (", 0) == 0 &&
                                           line.find(ConsoleText::kPieceHeightsViewerDefault) !=
                                               std::string::npos;
                                }))
            << lost.warnings.front();
        const std::size_t leftOut = lost.warnings.size() - 1;
        EXPECT_EQ(lost.warnings.back(), DataCompiler::TilesLeftOutWarning(leftOut));
        // The report names every such tile with its reason.
        ASSERT_EQ(lost.skipped.size(), leftOut);
        EXPECT_TRUE(std::all_of(lost.skipped.begin(), lost.skipped.end(), [](const auto& tile) {
            return tile.reason == DataCompiler::ETileSkip::RenderFailed;
        }));
        EXPECT_TRUE(std::any_of(lost.skipped.begin(), lost.skipped.end(),
                                [&holedStem](const auto& tile) { return tile.tile == holedStem; }));
        EXPECT_TRUE(once.skipped.empty());
        EXPECT_FALSE(fs::exists(always + holedStem + "-image.png"));
        EXPECT_FALSE(fs::exists(always + holedStem + "-height.png"));
        EXPECT_EQ(ListFiles(always).size(), 2 * (expected.index.size() - leftOut));
    }
}

// The whole run through `vantrel ortho`, by default and with --straightforward: three tiles,
// each larger than the screen (so it is rendered in pieces), laid out in three blocks, with the
// temporary tiles kept and the GeoTIFFs written, so every file either run writes is compared.
TEST_F(FastPath, OrthoRunWritesTheSameFilesAsTheStraightforwardRun)
{
    const Platform::ScreenSize screen = Vantrel::RenderPieceLimit();
    ASSERT_GT(screen.width, 0);
    TestSupport::TempDir folder;
    const TestSupport::ToolResult made =
        TestSupport::RunTool({"make-sample", folder.Prefix() + "ds", "--tiles", "3", "1", "--tile-size", "20",
                              "--levels", "2", "--texture", "128", "--mesh", "8"});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // A tile side of 20 m spans 64 pixels more than the screen's longer side; blocks of at most
    // 25 m split the 60 m row into one block per tile.
    const int tilePixels = std::max(screen.width, screen.height) + 64;
    const double resolution = 20.0 / tilePixels;
    const unsigned int maxSize = static_cast<unsigned int>(std::ceil(25.0 / resolution));
    std::ostringstream resolutionText;
    resolutionText << std::setprecision(17) << resolution;
    const auto runOrtho = [&](const std::string& output, bool straightforward) {
        std::vector<std::string> args{
            "ortho",      folder.Prefix() + "ds",  output,        "--resolution", resolutionText.str(),
            "--max-size", std::to_string(maxSize), "--keep-temp", "--geotiff"};
        if (straightforward) {
            args.push_back("--straightforward");
        }
        const TestSupport::ToolResult run = TestSupport::RunTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
    };
    const std::string plain = folder.Prefix() + "plain/";
    const std::string fast = folder.Prefix() + "fast/";
    runOrtho(plain, true);
    runOrtho(fast, false);

    const std::vector<std::string> files = ListFiles(plain);
    for (const char* block :
         {"0image.png", "1image.png", "2image.png", "2image.txt", "2dsm.tif", "ortho.vrt"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), block), files.end()) << block;
    }
    EXPECT_EQ(std::find(files.begin(), files.end(), "3image.png"), files.end());
    // Every tile image is larger than the screen: it was put together from pieces.
    std::size_t tileImages = 0;
    for (const std::string& file : files) {
        // Beside the tile images, temp/ holds its mark and the run's plan.
        if (file.rfind("temp/", 0) == 0 && fs::path(file).extension() == ".png") {
            ++tileImages;
            osg::ref_ptr<osg::Image> tile = osgDB::readImageFile(plain + file);
            ASSERT_TRUE(tile.valid()) << file;
            EXPECT_GT(tile->s(), screen.width) << file;
            EXPECT_GT(tile->t(), screen.height) << file;
        }
    }
    EXPECT_EQ(tileImages, 6u);
    ExpectSameOutputs(plain, fast);
}

}  // namespace
