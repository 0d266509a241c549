#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const char* const kSubcommands[] = {"epsg",    "extract", "make-sample", "ortho",
                                    "preview", "render",  "tiles",       "transform"};

TEST(ToolTest, HelpAnswersForTheToolAndEverySubcommand)
{
    const TestSupport::ToolResult tool = TestSupport::RunTool({"--help"});
    EXPECT_EQ(tool.exitCode, 0) << tool.err;
    EXPECT_EQ(tool.out.rfind("Vantrel", 0), 0u) << tool.out;
    for (const char* name : kSubcommands) {
        EXPECT_NE(tool.out.find(std::string("\n  ") + name + " "), std::string::npos)
            << name << " not listed";

        const TestSupport::ToolResult help = TestSupport::RunTool({name, "--help"});
        EXPECT_EQ(help.exitCode, 0) << name << ": " << help.err;
        EXPECT_NE(help.out.find(std::string("Usage: vantrel ") + name), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "") << name;
    }
}

TEST(ToolTest, VersionAndUsageErrors)
{
    const TestSupport::ToolResult version = TestSupport::RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("vantrel ", 0), 0u) << version.out;

    struct Case {
        std::vector<std::string> args;
        std::string errPart;
    };
    const Case cases[] = {
        {{}, "subcommand"},
        {{"no-such-command"}, "no-such-command"},
        {{"epsg", "--no-such-option"}, "--no-such-option"},
        {{"transform", "EPSG:4326"}, "to"},
    };
    for (const Case& c : cases) {
        const TestSupport::ToolResult result = TestSupport::RunTool(c.args);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
    }
}

}  // namespace
