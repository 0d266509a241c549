#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/TileRendering.h"
#include "OutputComparison.h"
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

}  // namespace
