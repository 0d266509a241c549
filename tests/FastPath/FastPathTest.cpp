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

#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/TileRendering.h"
#include "OutputComparison.h"
#include "Platform/Platform.h"
#include "Scene/TileInspection.h"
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

struct SPassRun {
    TileIndex index;
    std::vector<DataCompiler::SOrthophotoProgress> reports;
};

SPassRun RunPass(bool pipelined, const LeafGroups& groups, double resolution, const std::string& outputFolder,
                 const DataCompiler::TilePassPipeline& pipeline = DataCompiler::DefaultTilePassPipeline())
{
    fs::create_directories(outputFolder + "temp");
    SPassRun run;
    const DataCompiler::ProgressFn progress = [&run](const DataCompiler::SOrthophotoProgress& report) {
        run.reports.push_back(report);
    };
    if (pipelined) {
        DataCompiler::RenderTileImagesPipelined(run.index, groups, resolution, outputFolder, progress,
                                                pipeline);
    } else {
        DataCompiler::RenderTileImages(run.index, groups, resolution, outputFolder, progress);
    }
    return run;
}

void ExpectSameRuns(const SPassRun& expected, const SPassRun& actual)
{
    EXPECT_EQ(expected.index, actual.index);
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
        if (!TestSupport::HaveDisplay()) {
            GTEST_SKIP() << "no display";
        }
    }
};

// Groups that load to nothing, repeated groups and groups that share a rectangle with other
// content: the pipelined pass must skip, overwrite and order exactly as the plain one.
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
    const std::string fast = folder.Prefix() + "fast/";
    const SPassRun expected = RunPass(false, groups, 0.25, plain);
    const SPassRun actual = RunPass(true, groups, 0.25, fast);
    EXPECT_EQ(expected.index.size(), 9u);
    ExpectSameRuns(expected, actual);
    ExpectSameOutputs(plain, fast);

    // The same groups with the holed one first: the full tile now wins its files, so the
    // comparison above would have seen writes of one stem landing out of order.
    std::swap(groups[6], groups[groups.size() - 2]);
    const std::string reordered = folder.Prefix() + "reordered/";
    RunPass(true, groups, 0.25, reordered);
    bool anyDiffers = false;
    for (const std::string& file : ListFiles(fast)) {
        anyDiffers = anyDiffers || !ComparePixels(fs::path(fast) / file, fs::path(reordered) / file).empty();
    }
    EXPECT_TRUE(anyDiffers);
}

// A pipeline of one loader, one writer and no room to spare must still finish in order.
TEST_F(FastPath, NarrowestPipelineGivesTheSameOutputs)
{
    TestSupport::TempDir folder;
    MakeSample(folder, 2);
    LeafGroups groups = TileGroups(folder.Prefix() + "ds/Data/");
    groups.push_back(groups[0]);
    DataCompiler::TilePassPipeline narrow;
    narrow.loaders = 1;
    narrow.groupsAhead = 1;
    narrow.writers = 1;
    narrow.imagesPerWriter = 1;
    narrow.pngCompression = 9;
    const std::string plain = folder.Prefix() + "plain/";
    const std::string fast = folder.Prefix() + "fast/";
    const SPassRun expected = RunPass(false, groups, 0.5, plain);
    const SPassRun actual = RunPass(true, groups, 0.5, fast, narrow);
    ExpectSameRuns(expected, actual);
    ExpectSameOutputs(plain, fast);
}

// The whole run through `vantrel ortho`, by default and with --straightforward: three tiles,
// each larger than the screen (so it is rendered in pieces), laid out in three blocks, with the
// temporary tiles kept and the GeoTIFFs written, so every file either run writes is compared.
TEST_F(FastPath, OrthoRunWritesTheSameFilesAsTheStraightforwardRun)
{
    const Platform::ScreenSize screen = Platform::DesktopSize();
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
        if (file.rfind("temp/", 0) == 0) {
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
