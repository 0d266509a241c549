// A run the host stops midway, run again, writes what one uninterrupted run writes and renders
// no tile twice; Ctrl-C in the tool does the same through the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "OrthoTestSupport.h"
#include "OutputComparison.h"
#include "ToolText.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using DataCompiler::EOrthophotoStage;
using DataCompiler::SOrthophotoOptions;
using DataCompiler::SOrthophotoReport;

constexpr double kResolution = 0.25;
constexpr unsigned int kMaxSize = 40;  // several blocks

Tool::SSampleOptions Sample(int tiles)
{
    Tool::SSampleOptions sample;
    sample.tilesX = tiles;
    sample.tilesY = tiles;
    sample.tileSize = 8.0;
    sample.originX = Tool::DefaultSampleOrigin(sample.tileSize);
    sample.originY = sample.originX;
    sample.levels = 2;
    sample.textureSize = 16;
    sample.meshCells = 4;
    return sample;
}

// Files whose name marks them as unfinished, anywhere below `folder`.
std::vector<std::string> PartialFiles(const fs::path& folder)
{
    std::vector<std::string> partial;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".partial") != std::string::npos) {
            partial.push_back(entry.path().string());
        }
    }
    return partial;
}

// The blocks whose record a stopped run left in its temporary folder.
std::vector<std::size_t> RecordedBlocks(const fs::path& output)
{
    std::vector<std::size_t> blocks;
    const fs::path folder = output / "temp" / "blocks";
    if (!fs::exists(folder)) {
        return blocks;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (fs::exists(entry.path() / "block.txt")) {
            blocks.push_back(std::stoul(entry.path().filename().string()));
        }
    }
    return blocks;
}

// Each file of the blocks `blocks` (named "N" followed by a letter) with its inode: every write
// puts a new file in place, so a block written again has files of other inodes.
std::map<std::string, ino_t> BlockFileInodes(const fs::path& output, const std::vector<std::size_t>& blocks)
{
    std::map<std::string, ino_t> inodes;
    for (const fs::directory_entry& entry : fs::directory_iterator(output)) {
        const std::string name = entry.path().filename().string();
        for (const std::size_t block : blocks) {
            const std::string number = std::to_string(block);
            if (name.size() > number.size() && name.compare(0, number.size(), number) == 0 &&
                std::isalpha(static_cast<unsigned char>(name[number.size()]))) {
                struct stat status {};
                if (stat(entry.path().c_str(), &status) == 0) {
                    inodes[name] = status.st_ino;
                }
            }
        }
    }
    return inodes;
}

// The blocks a run stitched, as its progress counts them: each stretch of blocks stitched
// announces its count when it starts.
std::function<bool(const DataCompiler::SOrthophotoProgress&)> CountStitchedBlocks(std::size_t& stitched)
{
    return [&stitched](const DataCompiler::SOrthophotoProgress& step) {
        if (step.stage == EOrthophotoStage::StitchBlocks && step.done == 0) {
            stitched += step.total;
        }
        return true;
    };
}

SOrthophotoReport RunMap(const fs::path& dataset, const fs::path& output, const SOrthophotoOptions& options)
{
    SOrthophotoReport report;
    DataCompiler::ObliquePhotography2OrthophotoMap(dataset.string() + "/", output.string() + "/", kResolution,
                                                   kMaxSize, "png", true, options, report);
    return report;
}

struct SStopCase {
    const char* name;
    bool straightforward;
    EOrthophotoStage stage;  // stopped once this stage has done `after` units
    std::size_t after;
    bool geoTiff = false;
};

class StopAndResume : public ::testing::TestWithParam<SStopCase> {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
        ASSERT_EQ(OrthoTest::MakeSample(m_dir.Path() / "dataset", Sample(3)).exitCode, 0);
    }
    TestSupport::TempDir m_dir;
};

TEST_P(StopAndResume, TheRerunFinishesWithTheSameOutputsAndRendersNoTileTwice)
{
    const SStopCase& c = GetParam();
    const fs::path dataset = m_dir.Path() / "dataset";
    SOrthophotoOptions options;
    options.straightforward = c.straightforward;
    options.writeGeoTiff = c.geoTiff;
    std::size_t blocks = 0;
    SOrthophotoOptions counting = options;
    counting.progressOrStop = CountStitchedBlocks(blocks);
    const SOrthophotoReport whole = RunMap(dataset, m_dir.Path() / "whole", counting);
    ASSERT_TRUE(whole.Complete()) << whole.notStarted;
    ASSERT_EQ(whole.tilesRendered, 9u);
    ASSERT_GT(blocks, c.after);

    const fs::path output = m_dir.Path() / "resumed";
    SOrthophotoOptions stopping = options;
    stopping.progressOrStop = [&c](const DataCompiler::SOrthophotoProgress& step) {
        return !(step.stage == c.stage && step.done >= c.after);
    };
    const SOrthophotoReport stopped = RunMap(dataset, output, stopping);
    EXPECT_TRUE(stopped.started);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(fs::exists(output / "report.txt"));
    EXPECT_EQ(PartialFiles(output), std::vector<std::string>{});
    if (c.stage == EOrthophotoStage::RenderTiles) {
        EXPECT_GE(stopped.tilesRendered, c.after);
        if (c.straightforward) {
            // One group after the other: the stop comes before the next one.
            EXPECT_EQ(stopped.tilesRendered, c.after);
        }
    } else {
        EXPECT_EQ(stopped.tilesRendered, whole.tilesRendered);
    }
    const std::vector<std::size_t> finished = RecordedBlocks(output);
    if (c.stage == EOrthophotoStage::StitchBlocks) {
        // Every block stitched before the stop is recorded, the last one too.
        EXPECT_GE(finished.size(), c.after);
    }
    const std::map<std::string, ino_t> finishedFiles = BlockFileInodes(output, finished);

    std::size_t stitched = 0;
    SOrthophotoOptions rerunning = options;
    rerunning.progressOrStop = CountStitchedBlocks(stitched);
    const SOrthophotoReport rerun = RunMap(dataset, output, rerunning);
    ASSERT_TRUE(rerun.Complete()) << rerun.notStarted;
    EXPECT_FALSE(rerun.stopped);
    EXPECT_EQ(rerun.tilesReused, stopped.tilesRendered);
    EXPECT_EQ(stopped.tilesRendered + rerun.tilesRendered, whole.tilesRendered);
    EXPECT_EQ(rerun.groups, whole.groups);
    // No block is stitched twice: those the stopped run finished keep their files as they were.
    EXPECT_EQ(rerun.blocksReused, finished.size());
    EXPECT_EQ(stitched + rerun.blocksReused, blocks);
    EXPECT_EQ(BlockFileInodes(output, finished), finishedFiles);
    EXPECT_EQ(rerun.blocks.size(), whole.blocks.size());
    FastPathTesting::ExpectSameOutputs(m_dir.Path() / "whole", output);
}

// A sample and its uninterrupted run, for runs stopped while they stitch.
class StopAndResumeInStitching : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
        ASSERT_EQ(OrthoTest::MakeSample(m_dataset, Sample(3)).exitCode, 0);
        ASSERT_TRUE(RunMap(m_dataset, m_whole, SOrthophotoOptions{}).Complete());
    }

    // Stops the run once it has stitched three blocks.
    static SOrthophotoOptions StoppingInStitching()
    {
        SOrthophotoOptions stopping;
        stopping.progressOrStop = [](const DataCompiler::SOrthophotoProgress& step) {
            return !(step.stage == EOrthophotoStage::StitchBlocks && step.done >= 3);
        };
        return stopping;
    }

    TestSupport::TempDir m_dir;
    const fs::path m_dataset = m_dir.Path() / "dataset";
    const fs::path m_whole = m_dir.Path() / "whole";
};

// A run stopped while it stitched, and then its colour tile images lost: the rerun renders the
// tiles again, and a block drawn from tiles rendered again is stitched again, finished or not.
TEST_F(StopAndResumeInStitching, ABlockOfATileRenderedAgainIsStitchedAgain)
{
    const fs::path output = m_dir.Path() / "resumed";
    ASSERT_TRUE(RunMap(m_dataset, output, StoppingInStitching()).stopped);
    ASSERT_FALSE(RecordedBlocks(output).empty());
    std::vector<fs::path> colourTiles;
    for (const fs::directory_entry& entry : fs::directory_iterator(output / "temp")) {
        if (OrthoTest::Contains(entry.path().filename().string(), "-image.png")) {
            colourTiles.push_back(entry.path());
        }
    }
    ASSERT_FALSE(colourTiles.empty());
    for (const fs::path& tile : colourTiles) {
        fs::remove(tile);
    }

    const SOrthophotoReport rerun = RunMap(m_dataset, output, SOrthophotoOptions{});
    ASSERT_TRUE(rerun.Complete()) << rerun.notStarted;
    EXPECT_EQ(rerun.tilesReused, 0u);
    EXPECT_EQ(rerun.blocksReused, 0u);
    FastPathTesting::ExpectSameOutputs(m_whole, output);
}

// A run stopped while it stitched without map data, and run again with it: every block then has
// its map data, those the stopped run finished too.
TEST_F(StopAndResumeInStitching, ARerunThatAddsTheMapPageGivesEveryBlockItsMapData)
{
    const fs::path output = m_dir.Path() / "resumed";
    ASSERT_TRUE(RunMap(m_dataset, output, StoppingInStitching()).stopped);
    ASSERT_FALSE(RecordedBlocks(output).empty());

    SOrthophotoOptions withMap;
    withMap.writeMapPage = true;
    const SOrthophotoReport rerun = RunMap(m_dataset, output, withMap);
    ASSERT_TRUE(rerun.Complete()) << rerun.notStarted;
    EXPECT_EQ(rerun.blocksReused, 0u);
    ASSERT_FALSE(rerun.blocks.empty());
    for (std::size_t block = 0; block < rerun.blocks.size(); ++block) {
        EXPECT_TRUE(fs::exists(output / "map" / std::to_string(block) / "block.json")) << block;
    }
}

// A stitch of the shards' parts stopped part way keeps its whole blocks when it is run again.
TEST_F(StopAndResumeInStitching, AStitchOfShardsKeepsTheBlocksItFinished)
{
    const fs::path output = m_dir.Path() / "sharded";
    const std::string data = m_dataset.string() + "/";
    const std::string out = output.string() + "/";
    for (unsigned int shard = 0; shard < 2; ++shard) {
        SOrthophotoReport part;
        DataCompiler::RenderOrthophotoShard(data, out, kResolution, kMaxSize, "png", shard, 2, false,
                                            SOrthophotoOptions{}, part);
        ASSERT_TRUE(part.started) << part.notStarted;
    }
    SOrthophotoReport stopped;
    DataCompiler::StitchOrthophotoShards(data, out, kResolution, kMaxSize, "png", 2, true,
                                         StoppingInStitching(), stopped);
    ASSERT_TRUE(stopped.stopped);
    const std::vector<std::size_t> recorded = RecordedBlocks(output);
    ASSERT_FALSE(recorded.empty());

    std::size_t stitched = 0;
    SOrthophotoOptions counting;
    counting.progressOrStop = CountStitchedBlocks(stitched);
    SOrthophotoReport rerun;
    DataCompiler::StitchOrthophotoShards(data, out, kResolution, kMaxSize, "png", 2, true, counting, rerun);
    ASSERT_TRUE(rerun.Complete()) << rerun.notStarted;
    EXPECT_EQ(rerun.blocksReused, recorded.size());
    EXPECT_EQ(stitched + rerun.blocksReused, rerun.blocks.size());
    EXPECT_TRUE(PartialFiles(output).empty());
    FastPathTesting::ExpectSameOutputs(m_whole, output);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StopAndResume,
    ::testing::Values(SStopCase{"PlainInRendering", true, EOrthophotoStage::RenderTiles, 3},
                      SStopCase{"PipelinedInRendering", false, EOrthophotoStage::RenderTiles, 3},
                      SStopCase{"PlainInStitching", true, EOrthophotoStage::StitchBlocks, 2},
                      SStopCase{"PipelinedInStitching", false, EOrthophotoStage::StitchBlocks, 2},
                      SStopCase{"PipelinedInStitchingWithGeoTiff", false, EOrthophotoStage::StitchBlocks, 3,
                                true}),
    [](const ::testing::TestParamInfo<SStopCase>& param) { return param.param.name; });

// A run finished whole leaves nothing to take up: the next one renders every tile again.
TEST(StopAndResumeAfterAWholeRun, AKeptTemporaryFolderIsRenderedAgain)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "dataset", Sample(2)).exitCode, 0);
    for (int run = 0; run < 2; ++run) {
        SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(dir.Prefix() + "dataset/", dir.Prefix() + "out/",
                                                       kResolution, kMaxSize, "png", false,
                                                       SOrthophotoOptions{}, report);
        ASSERT_TRUE(report.Complete()) << run;
        EXPECT_EQ(report.tilesRendered, 4u) << run;
        EXPECT_EQ(report.tilesReused, 0u) << run;
    }
}

// The files below `folder` named *.png that do not start with the PNG signature.
std::vector<std::string> PngNamesThatAreNoPng(const fs::path& folder)
{
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    std::vector<std::string> wrong;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".png" &&
            TestSupport::ReadFile(entry.path()).compare(0, signature.size(), signature) != 0) {
            wrong.push_back(entry.path().string());
        }
    }
    return wrong;
}

// A run that removes its temporary files writes its tile images in its own format; stopped, and
// taken up by a run that keeps them, every tile image left is the PNG its name says, as an
// uninterrupted run keeping them leaves.
TEST(StopAndResumeKeepingTemporaryFiles, EveryKeptTileImageIsAPng)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "dataset";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, Sample(3)).exitCode, 0);
    const auto run = [&](const fs::path& output, bool removeTemporary, const SOrthophotoOptions& options) {
        SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(dataset.string() + "/", output.string() + "/",
                                                       kResolution, kMaxSize, "png", removeTemporary, options,
                                                       report);
        return report;
    };
    ASSERT_TRUE(run(dir.Path() / "whole", false, SOrthophotoOptions{}).Complete());
    EXPECT_EQ(PngNamesThatAreNoPng(dir.Path() / "whole"), std::vector<std::string>{});

    for (const EOrthophotoStage stage : {EOrthophotoStage::RenderTiles, EOrthophotoStage::StitchBlocks}) {
        const fs::path output =
            dir.Path() / (stage == EOrthophotoStage::RenderTiles ? "rendering" : "stitching");
        SOrthophotoOptions stopping;
        stopping.progressOrStop = [stage](const DataCompiler::SOrthophotoProgress& step) {
            return !(step.stage == stage && step.done >= 3);
        };
        const SOrthophotoReport stopped = run(output, true, stopping);
        ASSERT_TRUE(stopped.stopped) << output;
        const SOrthophotoReport kept = run(output, false, SOrthophotoOptions{});
        ASSERT_TRUE(kept.Complete()) << kept.notStarted;
        EXPECT_GE(kept.tilesReused, 3u) << output;
        EXPECT_EQ(PngNamesThatAreNoPng(output), std::vector<std::string>{});
        FastPathTesting::ExpectSameOutputs(dir.Path() / "whole", output);
    }
}

// Runs the tool in the background with its output into files, returning its process id.
pid_t StartTool(const std::vector<std::string>& args, const fs::path& out, const fs::path& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{VANTREL_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

TEST(StopAndResumeTool, CtrlCStopsTheRunAndTheSameCommandFinishesIt)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "dataset";
    // Enough tiles that the run is still rendering when the signal comes.
    ASSERT_EQ(OrthoTest::MakeSample(dataset, Sample(10)).exitCode, 0);
    const auto command = [&](const std::string& output) {
        return std::vector<std::string>{"ortho",        dataset.string(), (dir.Path() / output).string(),
                                        "--resolution", "0.25",           "--max-size",
                                        "200"};
    };
    const TestSupport::ToolResult whole = TestSupport::RunTool(command("whole"));
    ASSERT_EQ(whole.exitCode, 0) << whole.err;

    const fs::path rendered = dir.Path() / "resumed" / "temp" / "vantrel-rendered.txt";
    const pid_t tool = StartTool(command("resumed"), dir.Path() / "out.txt", dir.Path() / "err.txt");
    ASSERT_GT(tool, 0);
    // Signalled once the first tile group is whole; the deadline only keeps a broken run from
    // hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!(fs::exists(rendered) && fs::file_size(rendered) > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(tool, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    const std::string err = TestSupport::ReadFile(dir.Path() / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    EXPECT_TRUE(OrthoTest::Contains(err, std::string("vantrel: ") + ConsoleText::kToolInterrupted)) << err;
    EXPECT_FALSE(fs::exists(dir.Path() / "resumed" / "report.txt"));

    const TestSupport::ToolResult rerun = TestSupport::RunTool(command("resumed"));
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    FastPathTesting::ExpectSameOutputs(dir.Path() / "whole", dir.Path() / "resumed");
}

}  // namespace
