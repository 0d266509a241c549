/*
 * Feeds points to the transform subcommand on standard input and checks the points, errors and
 * exit codes that come back. Good input runs through one table whose outputs are parsed into
 * numbers and compared within a tolerance per case, while a separate test demands exact doubles
 * from an identity run. Bad input is a second table, run by the shared parameterized suite, where
 * exit code 1 goes with unusable points and 2 with an unusable command line or system.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CommandCases.h"
#include "support/TestSupport.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Independent figure: meridian arc length of GRS80 from the equator to 30 degrees.
constexpr double kArcGrs80At30 = 3320113.398;

using Point = std::vector<double>;

// Each line becomes one point holding the values read before the first text that is no number. A
// blank line gives an empty point rather than none, so a stray blank line in the output shows up
// as a wrong count. "500000 3320113.4" and a newline give one point of two values; the final
// newline adds nothing.
std::vector<Point> ParsePoints(const std::string& text)
{
    std::vector<Point> points;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        Point point;
        for (double value; values >> value;) {
            point.push_back(value);
        }
        points.push_back(point);
    }
    return points;
}

void ExpectPoints(const std::string& output, const std::vector<Point>& expected, double tolerance,
                  const std::string& what)
{
    const std::vector<Point> points = ParsePoints(output);
    // The sizes are asserted before anything is indexed. A failed assertion leaves only this
    // helper, so the caller still goes on to its next case.
    ASSERT_EQ(points.size(), expected.size()) << what << ": " << output;
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(points[i].size(), expected[i].size()) << what << " line " << i << ": " << output;
        for (std::size_t k = 0; k < points[i].size(); ++k) {
            EXPECT_NEAR(points[i][k], expected[i][k], tolerance) << what << " line " << i << " value " << k;
        }
    }
}

struct GoodCase {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<Point> expected;
    // Largest absolute difference per value, in the units of the output. The tolerances used are
    // all about a millimetre on the ground: 0.001 for metres, 1e-8 for degrees and 1e-10 for
    // radians.
    double tolerance;
};

TEST(TransformCommandTest, TransformsEveryLineOfStandardInput)
{
    // These two spell out as definitions what the other cases name by key, so the point 114 30
    // must land on the same easting and northing either way.
    const std::string wgs84 = "+proj=longlat +datum=WGS84 +no_defs";
    const std::string cgcs114 =
        "+proj=tmerc +lat_0=0 +lon_0=114 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m";
    // The points lie on the central meridian of their projected system, which makes the result
    // known without a projection formula: the easting is the false easting alone and the northing
    // is the meridian arc, as the scale is 1. For EPSG:4525 the zone number 37 stands before the
    // easting, so 111 degrees gives 37 * 1000000 + 500000 = 37500000. The radian input is the same
    // 114 and 30 degrees times pi / 180.
    const GoodCase cases[] = {
        {"degrees to projected",
         {"transform", "EPSG:4326", "EPSG:4547", "--degrees"},
         "114 30\n",
         {{500000, kArcGrs80At30}},
         0.001},
        {"radians without --degrees",
         {"transform", "EPSG:4326", "EPSG:4547"},
         "1.9896753472735356 0.52359877559829882\n",
         {{500000, kArcGrs80At30}},
         0.001},
        {"zone number in the easting",
         {"transform", "ENU", "EPSG:4525", "--degrees"},
         "111 30\n",
         {{37500000, kArcGrs80At30}},
         0.001},
        {"projected back to degrees",
         {"transform", "EPSG:4547", "EPSG:4326", "--degrees"},
         "500000 3320113.397845\n",
         {{114, 30}},
         1e-8},
        {"projected back to radians",
         {"transform", "EPSG:4547", "EPSG:4326"},
         "500000 3320113.397845\n",
         {{114 * kPi / 180, 30 * kPi / 180}},
         1e-10},
        {"--degrees leaves projected sides alone",
         {"transform", "EPSG:4547", "EPSG:4547", "--degrees"},
         "500000 3320113.5\n",
         {{500000, 3320113.5}},
         1e-6},
        {"heights only where given, blank and CRLF lines skipped",
         {"transform", "EPSG:4326", "EPSG:4547", "--degrees"},
         "114 30 100\r\n\n  \t\n114 30\n+114 3e1 -5\n",
         {{500000, kArcGrs80At30, 100}, {500000, kArcGrs80At30}, {500000, kArcGrs80At30, -5}},
         0.001},
        {"definition and key mixed",
         {"transform", wgs84, "EPSG:4547", "--degrees"},
         "114 30\n",
         {{500000, kArcGrs80At30}},
         0.001},
        {"two definitions",
         {"transform", wgs84, cgcs114, "--degrees"},
         "114 30\n",
         {{500000, kArcGrs80At30}},
         0.001},
        {"no points", {"transform", "EPSG:4326", "EPSG:4547"}, "\n\n", {}, 0},
    };
    for (const GoodCase& c : cases) {
        const TestSupport::ToolResult result = TestSupport::RunTool(c.args, c.input);
        EXPECT_EQ(result.exitCode, 0) << c.what << ": " << result.err;
        // Standard error must stay empty too: blank lines are skipped without a warning, and an
        // input of blank lines only is a success with no points.
        EXPECT_EQ(result.err, "") << c.what;
        ExpectPoints(result.out, c.expected, c.tolerance, c.what);
    }
}

// An identity transformation passes the values through: the printed text must read back
// to the very same doubles.
TEST(TransformCommandTest, WritesValuesThatReadBackExactly)
{
    // More digits than a stream prints by default: at six significant digits this would come out
    // as 500000 and the comparison below would fail. The second value covers a small number with
    // an exponent.
    const std::string x = "500000.123456789012";
    const std::string y = "1.25e-7";
    const TestSupport::ToolResult result =
        TestSupport::RunTool({"transform", "EPSG:4547", "EPSG:4547"}, x + " " + y + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream values(result.out);
    std::string xOut, yOut, rest;
    values >> xOut >> yOut;
    // The values are taken as text first, so this failed read proves that nothing but two words
    // was printed. No height may appear when none was given.
    EXPECT_FALSE(values >> rest) << result.out;
    // Both texts go through the same strtod and are compared with no tolerance, so a difference in
    // the last bit fails the test.
    EXPECT_EQ(std::strtod(xOut.c_str(), nullptr), std::strtod(x.c_str(), nullptr)) << result.out;
    EXPECT_EQ(std::strtod(yOut.c_str(), nullptr), std::strtod(y.c_str(), nullptr)) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
}

using CommandCases::CommandCase;
using CommandCases::SCommandCase;

// Bad input ends the run without output.
const SCommandCase kTransformCases[] = {
    {"WordForANumber", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {"line 2"}, "", "1.9 0.5\nabc 0.5\n"},
    {"PointThatIsNoNumber", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {}, "", "abc def\n"},
    {"OneValue", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {"line 1"}, "", "1.9\n"},
    {"FourValues", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {"line 2"}, "", "\n1 2 3 4\n"},
    {"TrailingGarbage", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {"line 1"}, "", "1.9 0.5x\n"},
    {"NotAFiniteNumber", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {"line 1"}, "", "nan 0.5\n"},
    {"PointOutOfRange", {"transform", "EPSG:4326", "EPSG:4547"}, 1, {}, "", "1e999 0\n"},
    {"PointBeyondThePole",
     {"transform", "EPSG:4326", "EPSG:4547", "--degrees"},
     1,
     {"line(s) 2"},
     "",
     "114 30\n114 100\n"},
    {"UnknownSourceKey", {"transform", "EPSG:1", "EPSG:4547"}, 2, {"unknown source system 'EPSG:1'"}, "", "1 2\n"},
    {"UnknownTargetKey",
     {"transform", "EPSG:4326", "epsg:4547"},
     2,
     {"unknown target system 'epsg:4547'"},
     "",
     "1 2\n"},
    {"UnknownSystem", {"transform", "EPSG:4326", "EPSG:nope"}, 2},
    {"RejectedTargetDefinition",
     {"transform", "EPSG:4326", "+proj=nosuch +ellps=GRS80"},
     2,
     {"does not accept the definition '+proj=nosuch +ellps=GRS80'"},
     "",
     "1 2\n"},
    {"RejectedSourceDefinition",
     {"transform", "+proj=tmerc +ellps=nosuch", "EPSG:4326"},
     2,
     {"does not accept the definition '+proj=tmerc +ellps=nosuch'"},
     "",
     "1 2\n"},
    {"DegreesWithAnInitDefinition",
     {"transform", "+init=epsg:4326", "EPSG:4547", "--degrees"},
     2,
     {"+init="},
     "",
     "114 30\n"},
    {"MissingTarget", {"transform", "EPSG:4326"}, 2, {"to"}},
    {"UnknownOption", {"transform", "EPSG:4326", "EPSG:4547", "--frobnicate"}, 2, {"--frobnicate"}},
};

// The Transform prefix keeps these rows apart, in the test names, from those that the tool's own
// table adds to the same suite.
INSTANTIATE_TEST_SUITE_P(Transform, CommandCase, ::testing::ValuesIn(kTransformCases), CommandCases::CaseName);

TEST(TransformCommandTest, HelpDescribesTheArguments)
{
    const TestSupport::ToolResult help = TestSupport::RunTool({"transform", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Looks only for the words, so the layout of the help text may change without touching this
    // test.
    for (const char* part : {"--degrees", "from", "to", "radians"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " in " << help.out;
    }
}

}  // namespace
