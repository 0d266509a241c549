/*
 * Runs the tool and checks what it answers around its subcommands: help, version and command lines
 * it must refuse. One list of names drives the help test, so the tool's summary and each
 * subcommand's own help are held to the same set. The refusals are rows of a table fed to a shared
 * parameterized suite.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandCases.h"
#include "support/TestSupport.h"

namespace {

using CommandCases::CommandCase;

const char* const kSubcommands[] = {"epsg",    "extract", "make-sample", "ortho",
                                    "preview", "render",  "tiles",       "transform"};

TEST(ToolTest, HelpAnswersForTheToolAndEverySubcommand)
{
    const TestSupport::ToolResult tool = TestSupport::RunTool({"--help"});
    EXPECT_EQ(tool.exitCode, 0) << tool.err;
    EXPECT_EQ(tool.out.rfind("Vantrel", 0), 0u) << tool.out;
    for (const char* name : kSubcommands) {
        // The newline, two spaces and closing space tie the match to a whole name opening a list
        // row; "ortho" in running text does not count.
        EXPECT_NE(tool.out.find(std::string("\n  ") + name + " "), std::string::npos)
            << name << " not listed";

        const TestSupport::ToolResult help = TestSupport::RunTool({name, "--help"});
        EXPECT_EQ(help.exitCode, 0) << name << ": " << help.err;
        EXPECT_NE(help.out.find(std::string("Usage: vantrel ") + name), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "") << name;
    }
}

TEST(ToolTest, Version)
{
    const TestSupport::ToolResult version = TestSupport::RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("vantrel ", 0), 0u) << version.out;
}

const CommandCases::SCommandCase kToolCases[] = {
    {"NoSubcommand", {}, 2, {"subcommand"}},
    {"UnknownSubcommand", {"no-such-command"}, 2, {"no-such-command"}},
    {"UnknownOption", {"--frobnicate"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Tool, CommandCase, ::testing::ValuesIn(kToolCases), CommandCases::CaseName);

}  // namespace
