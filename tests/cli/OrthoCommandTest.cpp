#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct SRejectedRun {
    const char* what;
    const char* dataset;  // inside the test folder
    std::vector<std::string> options;
    int exitCode;
    const char* message;
};

TEST(OrthoCommand, RejectsMissingDatasetsAndBadOptionsBeforeWritingAnything)
{
    const SRejectedRun cases[] = {
        {"missing dataset", "none", {}, 1, "does not exist"},
        {"dataset without Data", "bare", {}, 1, "holds no Data folder"},
        {"zero resolution", "ok", {"--resolution", "0"}, 2, "--resolution"},
        {"negative resolution", "ok", {"--resolution", "-0.5"}, 2, "--resolution"},
        {"NaN resolution", "ok", {"--resolution", "nan"}, 2, "--resolution"},
        {"infinite resolution", "ok", {"--resolution", "inf"}, 2, "--resolution"},
        {"zero size limit", "ok", {"--max-size", "0"}, 2, "--max-size"},
        {"negative size limit", "ok", {"--max-size", "-8"}, 2, "--max-size"},
        {"size limit beyond 32 bits", "ok", {"--max-size", "4294967296"}, 2, "--max-size"},
        {"size limit beyond what one whole image holds",
         "ok",
         {"--max-size", "32768", "--ext", "jpg"},
         2,
         "--max-size"},
        {"size limit beyond it, straightforward",
         "ok",
         {"--max-size", "32768", "--straightforward"},
         2,
         "--max-size"},
        {"size limit beyond what a PNG holds", "ok", {"--max-size", "1000001"}, 2, "--max-size"},
        {"empty extension", "ok", {"--ext", ""}, 2, "--ext"},
        {"extension with a path", "ok", {"--ext", "png/../../x"}, 2, "--ext"},
        {"extension without a writer", "ok", {"--ext", "nosuchformat"}, 2, "no image writer"},
    };
    for (const SRejectedRun& c : cases) {
        TestSupport::TempDir dir;
        fs::create_directories(dir.Path() / "ok" / "Data");
        fs::create_directories(dir.Path() / "bare");
        TestSupport::WriteFile(dir.Path() / "bare" / "metadata.xml", "<ModelMetadata/>");
        const fs::path output = dir.Path() / "out";
        std::vector<std::string> args{"ortho", (dir.Path() / c.dataset).string(), output.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const TestSupport::ToolResult result = TestSupport::RunTool(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_FALSE(fs::exists(output)) << c.what;
    }
}

TEST(OrthoCommand, SaysSoWhenThereIsNoDisplay)
{
    TestSupport::TempDir dir;
    fs::create_directories(dir.Path() / "ds" / "Data");
    const fs::path output = dir.Path() / "out";
    const TestSupport::ToolResult result = TestSupport::RunProgram(
        "env", {"-u", "DISPLAY", VANTREL_TOOL_PATH, "ortho", (dir.Path() / "ds").string(), output.string()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("X display"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
