// What a distributed run needs from a Slurm cluster, checked on the local one that scripts/test
// starts (scripts/slurm-local): a job array whose tasks each render under an X display of their
// own and write what a local run writes, and a cancelled task that completes when resubmitted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "OutputComparison.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::RunProgram;
using TestSupport::RunTool;
using TestSupport::ToolResult;

// scripts/test sets it to the running cluster's folder; without it there is no cluster to use.
constexpr const char* kClusterVariable = "VANTREL_SLURM_CLUSTER";
constexpr const char* kTaskScript = VANTREL_SOURCE_DIR "/tests/Slurm/render-task";
constexpr const char* kWithDisplay = VANTREL_SOURCE_DIR "/scripts/with-display";
// Long enough for a loaded 2-core machine, short enough that a hung task cannot hold the suite.
constexpr std::chrono::seconds kJobPatience{300};

std::string Describe(const ToolResult& result)
{
    return "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

// The job id from `sbatch --parsable` ("ID" or "ID;CLUSTER", newline-terminated).
std::string JobId(const std::string& parsable) { return parsable.substr(0, parsable.find_first_of(";\n")); }

class SlurmClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* cluster = std::getenv(kClusterVariable);
        if (cluster == nullptr || *cluster == '\0') {
            GTEST_SKIP() << "no local Slurm cluster: " << kClusterVariable
                         << " is unset (scripts/test starts one with scripts/slurm-local and sets it)";
        }
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display) for the local renders";
        }
        const fs::path config = fs::path(cluster) / "slurm.conf";
        ASSERT_TRUE(fs::is_regular_file(config))
            << kClusterVariable << " names no cluster folder: " << cluster;
        // The Slurm tools find the cluster through it; the job's tasks inherit it with the rest.
        setenv("SLURM_CONF", config.c_str(), 1);

        m_output = m_folder.Path() / "tasks";
        fs::create_directories(m_output);
        MakeDatasetAndLocalRenders();
    }

    // A two-tile sample; each tile's root file is one task's model, rendered here first.
    void MakeDatasetAndLocalRenders()
    {
        const fs::path dataset = Dataset();
        const ToolResult made = RunTool({"make-sample", dataset.string(), "--tiles", "2", "1", "--tile-size",
                                         "16", "--levels", "2", "--texture", "16", "--mesh", "4"});
        ASSERT_EQ(made.exitCode, 0) << Describe(made);
        for (const char* tile : {"Tile_-001_-001", "Tile_+000_-001"}) {
            const fs::path model = dataset / "Data" / tile / (std::string(tile) + ".osgb");
            const fs::path local = m_folder.Path() / ("local-" + std::to_string(m_models.size()) + ".png");
            const ToolResult rendered = RunTool({"render", model.string(), local.string()});
            ASSERT_EQ(rendered.exitCode, 0) << Describe(rendered);
            m_models.push_back(model.string());
            m_localImages.push_back(TestSupport::ReadFile(local));
        }
        // Otherwise a task that rendered the other task's model would go unnoticed.
        ASSERT_NE(m_localImages[0], m_localImages[1]);
    }

    fs::path Dataset() const { return m_folder.Path() / "dataset"; }

    // sbatch with the given options, then the task script and its arguments.
    ToolResult Submit(const std::vector<std::string>& options) const
    {
        std::vector<std::string> args{"--parsable", "--job-name=vantrel-test", "--time=5",
                                      "--chdir=" + m_folder.Path().string(),
                                      "--output=" + (m_output / "task-%a.log").string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {kTaskScript, kWithDisplay, VANTREL_TOOL_PATH, m_output.string()});
        args.insert(args.end(), m_models.begin(), m_models.end());
        return RunProgram("sbatch", args);
    }

    // Waits until squeue no longer lists any task of the job as pending or running.
    bool WaitUntilDone(const std::string& job) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kJobPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const ToolResult queued = RunProgram("squeue", {"--noheader", "--jobs=" + job, "--format=%i"});
            if (queued.exitCode == 0 && queued.out.find_first_not_of(" \n") == std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    fs::path TaskFile(int task, const std::string& extension) const
    {
        return m_output / ("task-" + std::to_string(task) + extension);
    }

    // The task's image equals the local render of its model, and it ran under a display of its
    // own, not the one this test renders on.
    void ExpectTaskAsLocal(int task) const
    {
        const std::string log = TestSupport::ReadFile(TaskFile(task, ".log"));
        ASSERT_TRUE(fs::is_regular_file(TaskFile(task, ".png")))
            << "task " << task << " wrote no image; log:\n"
            << log;
        EXPECT_TRUE(TestSupport::ReadFile(TaskFile(task, ".png")) == m_localImages[task])
            << "task " << task << "'s image differs from the local render; log:\n"
            << log;
        std::string display = TestSupport::ReadFile(TaskFile(task, ".display"));
        display = display.substr(0, display.find('\n'));
        EXPECT_FALSE(display.empty()) << "task " << task;
        const char* own = std::getenv("DISPLAY");
        EXPECT_NE(display, own == nullptr ? "" : own) << "task " << task << " used the submitter's display";
    }

    // The orthophoto run both sides of a comparison make: locally into "local", or as `shards`
    // shards on the cluster (waiting for them) into `output`, the jobs' logs going to m_output.
    // The local run renders as the tasks do (through EGL): renders through X may differ from them
    // in the last bits of a height, so that only the spread run itself can differ.
    ToolResult LocalOrtho(const std::vector<std::string>& extra = {}) const
    {
        const char* chosen = std::getenv("VANTREL_GL");
        const std::string previous = chosen == nullptr ? "" : chosen;
        setenv("VANTREL_GL", "egl", 1);
        ToolResult result = RunTool(OrthoArguments(m_folder.Path() / "local", extra));
        if (chosen == nullptr) {
            unsetenv("VANTREL_GL");
        } else {
            setenv("VANTREL_GL", previous.c_str(), 1);
        }
        return result;
    }
    std::vector<std::string> ClusterOrthoArguments(const fs::path& output, unsigned int shards,
                                                   const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> cluster = OrthoArguments(output, extra);
        cluster.insert(cluster.end(), {"--slurm", std::to_string(shards), "--wait", "--sbatch-arg=--time=5",
                                       "--sbatch-arg=--output=" + (m_output / "%x-%A_%a.log").string()});
        return cluster;
    }
    std::vector<std::string> OrthoArguments(const fs::path& output,
                                            const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> arguments{
            "ortho", Dataset().string(), output.string(), "--resolution", "0.25", "--max-size", "40"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    TestSupport::TempDir m_folder;
    fs::path m_output;
    std::vector<std::string> m_models;
    std::vector<std::string> m_localImages;
};

TEST_F(SlurmClusterTest, ArrayTasksRenderUnderTheirOwnDisplaysAsALocalRunDoes)
{
    const ToolResult submitted = Submit({"--wait", "--array=0-1"});
    ASSERT_EQ(submitted.exitCode, 0) << Describe(submitted);
    ExpectTaskAsLocal(0);
    ExpectTaskAsLocal(1);
}

// The array is held at submission so task 1 is cancelled for certain before it runs; task 0
// then runs alone, and resubmitting index 1 completes the set.
TEST_F(SlurmClusterTest, CancelledTaskCompletesWhenResubmitted)
{
    const ToolResult submitted = Submit({"--hold", "--array=0-1"});
    ASSERT_EQ(submitted.exitCode, 0) << Describe(submitted);
    const std::string job = JobId(submitted.out);
    ASSERT_FALSE(job.empty()) << Describe(submitted);

    const ToolResult cancelled = RunProgram("scancel", {job + "_1"});
    ASSERT_EQ(cancelled.exitCode, 0) << Describe(cancelled);
    const ToolResult released = RunProgram("scontrol", {"release", job});
    ASSERT_EQ(released.exitCode, 0) << Describe(released);
    ASSERT_TRUE(WaitUntilDone(job)) << "job " << job << " still queued after " << kJobPatience.count()
                                    << " s";

    ExpectTaskAsLocal(0);
    EXPECT_FALSE(fs::exists(TaskFile(1, ".png"))) << "the cancelled task ran";

    const ToolResult resubmitted = Submit({"--wait", "--array=1"});
    ASSERT_EQ(resubmitted.exitCode, 0) << Describe(resubmitted);
    ExpectTaskAsLocal(1);
}

// The whole orthophoto run as a job array of four shards (two of them without a tile) and the stitch
// that waits for them. A first submission whose shards cannot start their display fails with a local run's
// exit status and writes no output; the same command submitted again completes the run.
TEST_F(SlurmClusterTest, OrthoRunOnTheClusterWritesWhatALocalRunWritesAndResumesAfterAFailure)
{
    const ToolResult localRun = LocalOrtho();
    ASSERT_EQ(localRun.exitCode, 0) << Describe(localRun);

    const fs::path output = m_folder.Path() / "cluster";
    const std::vector<std::string> cluster = ClusterOrthoArguments(output, 4);
    const auto logs = [this] {
        std::string text;
        for (const auto& entry : fs::directory_iterator(m_output)) {
            text += entry.path().filename().string() + ":\n" + TestSupport::ReadFile(entry.path()) + "\n";
        }
        return text;
    };

    // The jobs inherit the submitter's environment: shards asked to render through X start an Xvfb
    // of their own, and a screen Xvfb refuses stops every shard.
    setenv("VANTREL_GL", "x11", 1);
    setenv("VANTREL_SCREEN", "no-such-screen", 1);
    const ToolResult failed = RunTool(cluster);
    unsetenv("VANTREL_SCREEN");
    unsetenv("VANTREL_GL");
    EXPECT_EQ(failed.exitCode, 1) << Describe(failed) << "\n" << logs();
    EXPECT_NE(failed.err.find("did not complete"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(output / "report.txt"));

    const ToolResult clusterRun = RunTool(cluster);
    ASSERT_EQ(clusterRun.exitCode, 0) << Describe(clusterRun) << "\n" << logs();
    EXPECT_NE(clusterRun.out.find("shards "), std::string::npos) << clusterRun.out;
    EXPECT_NE(clusterRun.out.find("stitch "), std::string::npos) << clusterRun.out;
    FastPathTesting::ExpectSameOutputs(m_folder.Path() / "local", output);
}

// The stitch spread over an array of slices, then finished by one more job: the same outputs as a
// local run.
TEST_F(SlurmClusterTest, StitchTasksOnTheClusterWriteWhatALocalRunWrites)
{
    const ToolResult localRun = LocalOrtho();
    ASSERT_EQ(localRun.exitCode, 0) << Describe(localRun);
    const fs::path output = m_folder.Path() / "cluster";
    std::vector<std::string> cluster = ClusterOrthoArguments(output, 2);
    cluster.insert(cluster.end(), {"--stitch-tasks", "3"});
    const ToolResult clusterRun = RunTool(cluster);
    ASSERT_EQ(clusterRun.exitCode, 0) << Describe(clusterRun);
    EXPECT_NE(clusterRun.out.find("slices "), std::string::npos) << clusterRun.out;
    FastPathTesting::ExpectSameOutputs(m_folder.Path() / "local", output);
}

// An oblique view on a named plane, spread over the cluster: the view a local run makes.
TEST_F(SlurmClusterTest, AnObliqueViewOnTheClusterIsTheLocalView)
{
    const std::vector<std::string> view{"--oblique", "north", "--reference-height", "0"};
    const ToolResult localRun = LocalOrtho(view);
    ASSERT_EQ(localRun.exitCode, 0) << Describe(localRun);
    const fs::path output = m_folder.Path() / "cluster";
    const ToolResult clusterRun = RunTool(ClusterOrthoArguments(output, 2, view));
    ASSERT_EQ(clusterRun.exitCode, 0) << Describe(clusterRun);
    ASSERT_TRUE(fs::exists(output / "north" / "0height.tif"));
    FastPathTesting::ExpectSameOutputs(m_folder.Path() / "local" / "north", output / "north");
}

// A waiting submitter shows the run as a local one does: the shards' progress up to the last of
// them on stderr, then what the stitch job writes, ending with the run's summary line.
TEST_F(SlurmClusterTest, WaitingSubmitterShowsTheShardsProgressAndTheStitchSummary)
{
    const ToolResult localRun = LocalOrtho();
    ASSERT_EQ(localRun.exitCode, 0) << Describe(localRun);
    const std::string summary = localRun.err.substr(localRun.err.rfind(" blocks written ("));

    const fs::path output = m_folder.Path() / "cluster";
    const ToolResult clusterRun = RunTool(ClusterOrthoArguments(output, 2));
    ASSERT_EQ(clusterRun.exitCode, 0) << Describe(clusterRun);
    const std::size_t shards = clusterRun.err.find("shards finished: 2 of 2 (100%)");
    EXPECT_NE(shards, std::string::npos) << clusterRun.err;
    EXPECT_EQ(clusterRun.err.find("shards finished: 3"), std::string::npos) << clusterRun.err;
    // The stitch's own stage and summary come after the shards; the summary names the same
    // blocks and files as the local one, into the absolute output folder the jobs were given.
    const std::size_t stitched = clusterRun.err.find("blocks stitched: ");
    EXPECT_NE(stitched, std::string::npos) << clusterRun.err;
    EXPECT_GT(stitched, shards) << clusterRun.err;
    const std::string expected =
        summary.substr(0, summary.find(") into ") + 7) + fs::absolute(output).string();
    EXPECT_NE(clusterRun.err.find(expected), std::string::npos) << expected << "\n" << clusterRun.err;
    FastPathTesting::ExpectSameOutputs(m_folder.Path() / "local", output);
}

}  // namespace
