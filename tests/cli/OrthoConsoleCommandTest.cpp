// What `vantrel ortho` says on stderr: -q keeps all but errors, --verbose adds the settings and
// the stages' times. Standard output keeps the library's own stage lines either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ConsoleText.h"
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

}  // namespace
