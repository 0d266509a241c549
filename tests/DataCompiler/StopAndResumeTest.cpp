// A run the host stops midway, run again, writes what one uninterrupted run writes and renders
// no tile twice; Ctrl-C in the tool does the same through the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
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
    const SOrthophotoReport whole = RunMap(dataset, m_dir.Path() / "whole", options);
    ASSERT_TRUE(whole.Complete()) << whole.notStarted;
    ASSERT_EQ(whole.tilesRendered, 9u);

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

    const SOrthophotoReport rerun = RunMap(dataset, output, options);
    ASSERT_TRUE(rerun.Complete()) << rerun.notStarted;
    EXPECT_FALSE(rerun.stopped);
    EXPECT_EQ(rerun.tilesReused, stopped.tilesRendered);
    EXPECT_EQ(stopped.tilesRendered + rerun.tilesRendered, whole.tilesRendered);
    EXPECT_EQ(rerun.groups, whole.groups);
    FastPathTesting::ExpectSameOutputs(m_dir.Path() / "whole", output);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StopAndResume,
    ::testing::Values(SStopCase{"PlainInRendering", true, EOrthophotoStage::RenderTiles, 3},
                      SStopCase{"PipelinedInRendering", false, EOrthophotoStage::RenderTiles, 3},
                      SStopCase{"PlainInStitching", true, EOrthophotoStage::StitchBlocks, 1},
                      SStopCase{"PipelinedInStitching", false, EOrthophotoStage::StitchBlocks, 1},
                      SStopCase{"PipelinedInStitchingWithGeoTiff", false, EOrthophotoStage::StitchBlocks, 1,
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
