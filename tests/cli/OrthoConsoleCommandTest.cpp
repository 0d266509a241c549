// What `vantrel ortho` says on stderr: -q keeps all but errors, --verbose adds the settings and
// the stages' times. Standard output keeps the library's own stage lines either way. --threads
// bounds the threads a run starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/SizeText.h"
#include "Scene/SceneText.h"
#include "ToolText.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A dataset of one small tile, made once for every test here.
class OrthoConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = new TestSupport::TempDir;
        const TestSupport::ToolResult made = TestSupport::RunTool(
            {"make-sample", Dataset(), "--tiles", "1", "1", "--texture", "8", "--mesh", "4"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    static void TearDownTestSuite()
    {
        delete s_folder;
        s_folder = nullptr;
    }
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no display";
        }
    }

    static std::string Dataset() { return (s_folder->Path() / "ds").string(); }

    TestSupport::ToolResult Ortho(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args = {"ortho", Dataset(), m_output.Prefix(), "--resolution", "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return TestSupport::RunTool(args);
    }

    static TestSupport::TempDir* s_folder;
    TestSupport::TempDir m_output;
};

TestSupport::TempDir* OrthoConsole::s_folder = nullptr;

// The most threads of each name a process ran at once, sampled as it runs.
struct SThreadPeaks {
    int exitCode = -1;
    std::size_t workers = 0;      // the library's own, "vantrel-worker"
    std::size_t rasterisers = 0;  // Mesa's software renderer's, "llvmpipe-N"
};

std::size_t ThreadsNamed(pid_t pid, const std::string& prefix)
{
    std::size_t count = 0;
    std::error_code error;
    for (const fs::directory_entry& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

SThreadPeaks RunWatchingThreads(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {VANTREL_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    SThreadPeaks peaks;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return peaks;
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        peaks.workers = std::max(peaks.workers, ThreadsNamed(pid, "vantrel-worker"));
        peaks.rasterisers = std::max(peaks.rasterisers, ThreadsNamed(pid, "llvmpipe-"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peaks.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return peaks;
}

TEST_F(OrthoConsole, QuietRunPrintsNothingAndStillWritesTheMap)
{
    for (const char* flag : {"-q", "--quiet"}) {
        const TestSupport::ToolResult run = Ortho({flag});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "") << flag;
        EXPECT_TRUE(fs::exists(m_output.Path() / "report.txt")) << flag;
    }
}

// The warnings about the missing metadata are held back; the error that fails the run is not.
TEST_F(OrthoConsole, QuietRunKeepsTheFinalErrorAndItsExitStatus)
{
    TestSupport::TempDir bare;
    fs::copy(Dataset() + "/Data", bare.Path() / "Data", fs::copy_options::recursive);
    const TestSupport::ToolResult loud =
        TestSupport::RunTool({"ortho", bare.Prefix(), m_output.Prefix(), "--resolution", "0.5", "--geotiff"});
    ASSERT_EQ(loud.exitCode, 1) << loud.err;
    ASSERT_NE(loud.err.find(ConsoleText::kWarningPrefix), std::string::npos) << loud.err;

    const TestSupport::ToolResult quiet = TestSupport::RunTool(
        {"ortho", bare.Prefix(), m_output.Prefix(), "--resolution", "0.5", "--geotiff", "-q"});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(TestSupport::Lines(quiet.err),
              std::vector<std::string>{std::string("vantrel: ") + ConsoleText::kToolGeoTiffWithoutSrs});
}

TEST_F(OrthoConsole, VerboseRunStatesItsSettingsAndEachStagesTime)
{
    const TestSupport::ToolResult run = Ortho({"--verbose", "--max-size", "300"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = TestSupport::Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind(ConsoleText::kToolSettingsPrefix, 0), 0u) << run.err;
    for (const char* part : {"resolution 0.5,", "max size 300,", "images png", "geotiff no"}) {
        EXPECT_NE(lines.front().find(part), std::string::npos) << part << " in " << lines.front();
    }
    for (const char* stage : {"tiles inspected in ", "groups rendered in ", "blocks stitched in "}) {
        EXPECT_NE(run.err.find(std::string("vantrel: ") + stage), std::string::npos) << stage << run.err;
    }
}

// A log (stderr not a terminal) gets GDAL's one progress line over the whole run, then the closing
// line with the blocks, their size on disk, the time and the reference system.
TEST_F(OrthoConsole, LogGetsGdalsProgressLineAndAClosingLine)
{
    const TestSupport::ToolResult run = Ortho({});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = TestSupport::Lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "0...10...20...30...40...50...60...70...80...90...100 - done.");
    std::uintmax_t bytes = 0;
    std::size_t files = 0;
    // The closing line counts the blocks' files: not report.txt, nor the map page's.
    const std::set<std::string> notBlockFiles = {"report.txt", "index.html", "map-data.js", "map",
                                                 "map-page"};
    for (const fs::directory_entry& entry : fs::directory_iterator(m_output.Path())) {
        if (notBlockFiles.count(entry.path().filename().string()) == 0) {
            bytes += entry.file_size();
            ++files;
        }
    }
    EXPECT_EQ(lines[1].rfind("vantrel: 1 block written (" + std::to_string(files) + " files) into " +
                                 m_output.Prefix() + ", ",
                             0),
              0u)
        << lines[1];
    EXPECT_NE(lines[1].find(", " + Platform::SizeText(static_cast<double>(bytes)) + " in "),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("s, CRS EPSG:4547 (CGCS2000 / 3-degree Gauss-Kruger CM 114E)"), std::string::npos)
        << lines[1];
}

// The JSON report names every block with its files, its bounds in the reference system and its
// size, the stages' times and the exit status; a failed run writes one too.
TEST_F(OrthoConsole, ReportJsonDescribesTheRunAndItsBlocks)
{
    const fs::path reportFile = m_output.Path() / "run.json";
    const TestSupport::ToolResult run = Ortho({"--report-json", reportFile.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::ifstream in(reportFile);
    const nlohmann::json report = nlohmann::json::parse(in);
    EXPECT_EQ(report["exitStatus"], 0);
    EXPECT_TRUE(report["error"].is_null());
    EXPECT_EQ(report["resolution"], 0.5);
    EXPECT_NE(report["referenceSystem"]["name"].get<std::string>().find("EPSG:4547"), std::string::npos);
    ASSERT_EQ(report["blocks"].size(), 1u);
    double west = 1e300, east = -1e300;
    for (const nlohmann::json& block : report["blocks"]) {
        std::uintmax_t bytes = 0;
        for (const nlohmann::json& file : block["files"]) {
            const fs::path path = file.get<std::string>();
            EXPECT_TRUE(path.is_absolute()) << path;
            bytes += fs::file_size(path);
        }
        EXPECT_EQ(block["bytes"], bytes);
        const nlohmann::json& bounds = block["bounds"];
        // Pixels of 0.5 across the block's width and height, in the system (origin 500000, 3320000).
        EXPECT_DOUBLE_EQ(bounds["east"].get<double>() - bounds["west"].get<double>(),
                         0.5 * block["width"].get<int>());
        EXPECT_DOUBLE_EQ(bounds["north"].get<double>() - bounds["south"].get<double>(),
                         0.5 * block["height"].get<int>());
        EXPECT_GT(bounds["south"].get<double>(), 3319000.0);
        west = std::min(west, bounds["west"].get<double>());
        east = std::max(east, bounds["east"].get<double>());
    }
    // The sample's one tile spans 40 m around the origin's easting.
    EXPECT_NEAR(west, 499980.0, 0.5);
    EXPECT_NEAR(east, 500020.0, 0.5);
    std::vector<std::string> stages;
    for (const nlohmann::json& stage : report["stages"]) {
        stages.push_back(stage["stage"]);
        EXPECT_TRUE(stage["finished"].get<bool>());
        EXPECT_GE(stage["seconds"].get<double>(), 0.0);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"tiles inspected", "groups rendered", "blocks stitched"}));
    EXPECT_GE(report["seconds"].get<double>(), 0.0);

    // A run that fails (tiles over the budget: nothing rendered) says so with its reasons.
    const TestSupport::ToolResult failed =
        TestSupport::RunTool({"ortho", Dataset(), m_output.Prefix(), "--resolution", "0.001", "--tile-memory",
                              "1", "--report-json", reportFile.string()});
    ASSERT_EQ(failed.exitCode, 1) << failed.err;
    std::ifstream again(reportFile);
    const nlohmann::json failure = nlohmann::json::parse(again);
    EXPECT_EQ(failure["exitStatus"], 1);
    EXPECT_NE(failure["error"].get<std::string>().find("too large"), std::string::npos) << failure["error"];
    ASSERT_EQ(failure["skippedTiles"].size(), 1u);
    EXPECT_EQ(failure["skippedTiles"][0]["reason"], "over-tile-memory-budget");
    EXPECT_TRUE(failure["blocks"].empty());
}

// With one thread each pool runs one worker: the pipelined run keeps a handful of pools side by
// side (loaders, renderers and tile writers; decoders, the PNG encoder and the two GeoTIFFs'
// fills while stitching), never a worker per processor, and the software renderer rasterises on
// one thread.
TEST_F(OrthoConsole, OneThreadGivesEachPoolOneWorker)
{
    const std::vector<std::string> run = {"ortho",        Dataset(), m_output.Prefix(),
                                          "--resolution", "0.05",    "--geotiff"};
    std::vector<std::string> oneThread = run;
    oneThread.insert(oneThread.end(), {"--threads", "1"});
    const SThreadPeaks one = RunWatchingThreads(oneThread);
    ASSERT_EQ(one.exitCode, 0);
    EXPECT_GE(one.workers, 1u);
    EXPECT_LE(one.workers, 6u);
    EXPECT_LE(one.rasterisers, 1u);

    if (std::thread::hardware_concurrency() < 4) {
        return;
    }
    TestSupport::TempDir other;
    std::vector<std::string> everyProcessor = run;
    everyProcessor[2] = other.Prefix();
    const SThreadPeaks every = RunWatchingThreads(everyProcessor);
    ASSERT_EQ(every.exitCode, 0);
    EXPECT_GT(every.workers, one.workers);
}

}  // namespace
