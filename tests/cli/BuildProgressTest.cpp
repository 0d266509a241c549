/*
 * Feeds a canned build log to the build-progress script and compares its whole standard output
 * with the expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

// The demo's build shows its progress a tenth at a time when its output is no terminal, and
// keeps every diagnostic with its context lines.
TEST(BuildProgress, CondensesStepsToTenthsAndKeepsDiagnosticsWhole)
{
    // The percentages cover the cases that matter: 1 and 4 share a tenth, so only 1 is reported;
    // 12 opens the next, 19 stays in it, and 20 sits exactly on a boundary and counts as new. The
    // jump from 20 to 100 yields one line, not one for each tenth skipped.
    const std::string build =
        "Consolidate compiler generated dependencies of target vantrel\n"
        "[  1%] Building CXX object Scene/CMakeFiles/a.dir/A.cpp.o\n"
        "[  4%] Building CXX object Scene/CMakeFiles/a.dir/B.cpp.o\n"
        "[ 12%] Building CXX object Scene/CMakeFiles/a.dir/C.cpp.o\n"
        "/src/C.cpp:3:5: warning: unused variable 'x' [-Wunused-variable]\n"
        "    3 | int x;\n"
        "      |     ^\n"
        "Scanning dependencies of target vantrel_cli\n"
        "[ 19%] Building CXX object cli/CMakeFiles/b.dir/D.cpp.o\n"
        "[ 20%] Linking CXX executable vantrel\n"
        "[100%] Built target vantrel_test_cli\n";
    const TestSupport::ToolResult result =
        TestSupport::RunProgram(VANTREL_SOURCE_DIR "/scripts/build-progress", {}, build);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The lines about dependencies have no percentage and are dropped, while the warning keeps its
    // place between 12% and 20%.
    EXPECT_EQ(result.out,
              "building: 1%\n"
              "building: 12%\n"
              "/src/C.cpp:3:5: warning: unused variable 'x' [-Wunused-variable]\n"
              "    3 | int x;\n"
              "      |     ^\n"
              "building: 20%\n"
              "building: 100%\n");
}

}  // namespace
