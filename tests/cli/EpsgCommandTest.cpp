#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoordinateSystem/CoordinateSystem.h"
#include "support/TestSupport.h"

namespace {

struct EpsgCase {
    std::vector<std::string> args;
    int exitCode;
    std::string out;          // exact standard output
    std::string errContains;  // part of standard error; empty when stderr must be empty
};

TEST(EpsgCommandTest, PrintsDefinitionsAndRejectsUnknownKeys)
{
    const EpsgCase cases[] = {
        {{"epsg", "EPSG:4547"},
         0,
         "+proj=tmerc +lat_0=0 +lon_0=114 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs \n",
         ""},
        {{"epsg", "EPSG:4525"},
         0,
         "+proj=tmerc +lat_0=0 +lon_0=111 +k=1 +x_0=37500000 +y_0=0 +ellps=GRS80 +units=m +no_defs\n",
         ""},
        {{"epsg", "ENU"}, 0, "+proj=longlat +datum=WGS84 +no_defs\n", ""},
        {{"epsg", "epsg:4547"}, 2, "", "unknown key 'epsg:4547'"},
        {{"epsg", "4547"}, 2, "", "unknown key '4547'"},
        {{"epsg", ""}, 2, "", "unknown key ''"},
        {{"epsg"}, 2, "", "needs a key or --list"},
    };
    for (const EpsgCase& c : cases) {
        const TestSupport::ToolResult result = TestSupport::RunTool(c.args);
        const std::string shown = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(result.exitCode, c.exitCode) << shown << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << shown;
        if (c.errContains.empty()) {
            EXPECT_EQ(result.err, "") << shown;
        } else {
            EXPECT_NE(result.err.find(c.errContains), std::string::npos) << shown << ": " << result.err;
        }
    }
}

TEST(EpsgCommandTest, ListPrintsEveryKeyWithItsDefinitionInKeyOrder)
{
    const TestSupport::ToolResult result = TestSupport::RunTool({"epsg", "--list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = TestSupport::Lines(result.out);
    ASSERT_EQ(lines.size(), 130u);
    EXPECT_EQ(lines.front(), "ENU +proj=longlat +datum=WGS84 +no_defs");
    EXPECT_EQ(
        lines.back(),
        "EPSG:4554 +proj=tmerc +lat_0=0 +lon_0=135 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs ");
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    const std::vector<std::string> keys = table.Keys();
    ASSERT_EQ(keys.size(), lines.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(lines[i], keys[i] + " " + table.Get(keys[i]));
    }
}

TEST(EpsgCommandTest, HelpAndConflictingArguments)
{
    const TestSupport::ToolResult help = TestSupport::RunTool({"epsg", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--list"), std::string::npos) << help.out;
    const TestSupport::ToolResult both = TestSupport::RunTool({"epsg", "--list", "EPSG:4547"});
    EXPECT_NE(both.exitCode, 0);
    EXPECT_EQ(both.out, "");
}

}  // namespace
