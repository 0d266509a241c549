/*
 * Runs the tool's epsg subcommand and checks its exit code, standard output and standard error.
 * The table sends single keys and misuse through the shared CommandCase check. The two tests after
 * it cover --list, --help and a key given together with --list; the listing is compared with
 * CEpsgCoordinateSystemsWorldwide, so tool and table must agree on keys, order and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandCases.h"
#include "CoordinateSystem/CoordinateSystem.h"
#include "support/TestSupport.h"

namespace {

using CommandCases::CommandCase;
using CommandCases::SCommandCase;

// Output is compared to the last character: the ProjectedKey definition ends in a blank before the
// newline, the one after it does not. Keys are case-sensitive and need their prefix.
const SCommandCase kEpsgCases[] = {
    {"ProjectedKey",
     {"epsg", "EPSG:4547"},
     0,
     {},
     "+proj=tmerc +lat_0=0 +lon_0=114 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs \n"},
    {"KeyWithZoneInTheEasting",
     {"epsg", "EPSG:4525"},
     0,
     {},
     "+proj=tmerc +lat_0=0 +lon_0=111 +k=1 +x_0=37500000 +y_0=0 +ellps=GRS80 +units=m +no_defs\n"},
    {"LocalKey", {"epsg", "ENU"}, 0, {}, "+proj=longlat +datum=WGS84 +no_defs\n"},
    {"LowerCaseKey", {"epsg", "epsg:4547"}, 2, {"unknown key 'epsg:4547'"}},
    {"BareNumber", {"epsg", "4547"}, 2, {"unknown key '4547'"}},
    {"EmptyKey", {"epsg", ""}, 2, {"unknown key ''"}},
    {"NoKey", {"epsg"}, 2, {"needs a key or --list"}},
    {"KeyThatIsNoNumber", {"epsg", "EPSG:abc"}, 2},
    {"CodeOutOfRange", {"epsg", "EPSG:99999999999999999999"}, 2},
    {"UnknownOption", {"epsg", "--frobnicate"}, 2, {"--frobnicate"}},
};

INSTANTIATE_TEST_SUITE_P(Epsg, CommandCase, ::testing::ValuesIn(kEpsgCases), CommandCases::CaseName);

TEST(EpsgCommandTest, ListPrintsEveryKeyWithItsDefinitionInKeyOrder)
{
    const TestSupport::ToolResult result = TestSupport::RunTool({"epsg", "--list"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = TestSupport::Lines(result.out);
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(lines.size(), 130u);
    EXPECT_EQ(lines.front(), "ENU +proj=longlat +datum=WGS84 +no_defs");
    EXPECT_EQ(
        lines.back(),
        "EPSG:4554 +proj=tmerc +lat_0=0 +lon_0=135 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs ");
    CoordinateSystem::CEpsgCoordinateSystemsWorldwide table;
    const std::vector<std::string> keys = table.Keys();
    // Equal sizes keep lines[i] in range in the loop below.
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
    // Only a refusal with empty output is asked for, not a particular exit code.
    const TestSupport::ToolResult both = TestSupport::RunTool({"epsg", "--list", "EPSG:4547"});
    EXPECT_NE(both.exitCode, 0);
    EXPECT_EQ(both.out, "");
}

}  // namespace
