/*
 * Runs the command-line tool once for each parameterised case, in a fresh temporary folder of
 * fixtures, and checks its exit code and both output streams. Cases name fixtures by placeholders
 * in braces, which are replaced by real paths in the arguments and in the expected stderr parts,
 * while the expected stdout is compared as written. A snapshot of the folder, taken after the
 * fixtures are written and before the tool runs, shows whether a failing command left anything
 * behind.
 */
#include "CommandCases.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <osg/Group>
#include <osgDB/WriteFile>
#include <utility>

#include "TestConfig.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace CommandCases {
namespace {

// Only builds paths and creates nothing. WriteFixtures makes no entry for {missing}, {out} or
// {image}, so these do not exist when the tool starts; {damaged} lies in the source tree, outside
// the folder that is snapshotted. A new placeholder that must exist needs its entry in
// WriteFixtures too.
std::map<std::string, std::string> Fixtures(const TestSupport::TempDir& dir)
{
    return {
        {"{file}", (dir.Path() / "plain.txt").string()},
        {"{folder}", (dir.Path() / "folder").string()},
        {"{missing}", (dir.Path() / "missing.osgb").string()},
        {"{out}", (dir.Path() / "out").string()},
        {"{image}", (dir.Path() / "out.png").string()},
        {"{broken}", (dir.Path() / "broken.osgb").string()},
        {"{damaged}", std::string(VANTREL_SOURCE_DIR) + "/fuzz/regressions/osgb/draws-past-its-vertices.osgb"},
        {"{model}", (dir.Path() / "model.osgb").string()},
        {"{emptyscene}", (dir.Path() / "empty.osgb").string()},
        {"{dataset}", (dir.Path() / "dataset").string()},
        {"{bare}", (dir.Path() / "bare").string()},
        {"{described}", (dir.Path() / "described").string()},
        {"{full}", (dir.Path() / "full").string()},
    };
}

// Returns void because the ASSERT macros need that; a failed one leaves only this function.
void WriteFixtures(const TestSupport::TempDir& dir)
{
    TestSupport::WriteFile(dir.Path() / "plain.txt", "not a scene\n");
    fs::create_directory(dir.Path() / "folder");
    TestSupport::WriteFile(dir.Path() / "broken.osgb", "not a scene file");
    ASSERT_TRUE(osgDB::writeNodeFile(*TestSupport::TriangleGeode({0, 0, 0}, {4, 2, 1}), dir.Prefix() + "model.osgb"));
    const osg::ref_ptr<osg::Group> empty = new osg::Group;
    ASSERT_TRUE(osgDB::writeNodeFile(*empty, dir.Prefix() + "empty.osgb"));
    // Holds a Data folder with no tiles in it and no metadata.xml.
    fs::create_directories(dir.Path() / "dataset" / "Data");
    fs::create_directory(dir.Path() / "bare");
    TestSupport::WriteFile(dir.Path() / "bare" / "metadata.xml", "<ModelMetadata/>");
    fs::create_directory(dir.Path() / "described");
    TestSupport::WriteFile(dir.Path() / "described" / "metadata.xml", "m");
    fs::create_directory(dir.Path() / "full");
    TestSupport::WriteFile(dir.Path() / "full" / "notes.txt", "keep me");
}

// The search resumes behind the inserted path, so a path that contained its own placeholder could
// not loop forever: in "{out}/a", with /t/out as the path, five characters are replaced at 0 and
// the search goes on from 6.
std::string Substitute(std::string text, const std::map<std::string, std::string>& fixtures)
{
    for (const auto& [place, path] : fixtures) {
        for (std::size_t at = text.find(place); at != std::string::npos; at = text.find(place, at + path.size())) {
            text.replace(at, place.size(), path);
        }
    }
    return text;
}

// Every entry under the folder with the content of each file, to see that nothing changed.
std::map<std::string, std::string> TreeOf(const fs::path& folder)
{
    std::map<std::string, std::string> tree;
    // Folders get a marker as their content, so a new empty folder also makes two snapshots
    // differ.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        tree[fs::relative(entry.path(), folder).string()] =
            entry.is_directory() ? "<folder>" : TestSupport::ReadFile(entry.path());
    }
    return tree;
}

bool IsOneOf(const std::vector<std::string>& args, std::initializer_list<const char*> commands)
{
    // The empty check must come first, since a case may run the tool without arguments and args[0]
    // would then be invalid.
    return !args.empty() && std::any_of(commands.begin(), commands.end(),
                                        [&args](const char* command) { return args[0] == command; });
}

// The window subcommands look for a display before they look at their arguments, the rendering
// ones for their rendering platform (EGL, or X when DISPLAY is set).
bool CannotStart(const std::vector<std::string>& args)
{
    return (IsOneOf(args, {"extract", "preview"}) && !TestSupport::HaveDisplay()) ||
           (IsOneOf(args, {"ortho", "render"}) && !TestSupport::HaveRendering());
}

}  // namespace

// GoogleTest finds this through the parameter's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const SCommandCase& commandCase, std::ostream* out) { *out << commandCase.name; }

// GoogleTest accepts only unique names of letters, digits and underscores here, which binds the
// name of every case.
std::string CaseName(const ::testing::TestParamInfo<SCommandCase>& info) { return info.param.name; }

TEST_P(CommandCase, AnswersWithItsExitCodeAndOutput)
{
    const SCommandCase& commandCase = GetParam();
    if (CannotStart(commandCase.args)) {
        GTEST_SKIP() << "the window and rendering commands check their display or EGL first";
    }
    TestSupport::TempDir dir;
    WriteFixtures(dir);
    const std::map<std::string, std::string> fixtures = Fixtures(dir);
    std::vector<std::string> args;
    for (const std::string& arg : commandCase.args) {
        args.push_back(Substitute(arg, fixtures));
    }
    const std::map<std::string, std::string> before = TreeOf(dir.Path());

    const TestSupport::ToolResult result = TestSupport::RunTool(args, commandCase.input);

    EXPECT_EQ(result.exitCode, commandCase.exitCode) << result.err;
    EXPECT_EQ(result.out, commandCase.out);
    for (const std::string& part : commandCase.errParts) {
        EXPECT_NE(result.err.find(Substitute(part, fixtures)), std::string::npos) << part << " in " << result.err;
    }
    // A success that expects no stderr parts must be silent; one that lists parts may print more
    // around them.
    if (commandCase.exitCode == 0 && commandCase.errParts.empty()) {
        EXPECT_EQ(result.err, "");
    }
    // A failure must be reported in exactly one newline-terminated line. Calling rfind with
    // position 0 matches only at the very start, so the prefix cannot turn up later in the text.
    if (commandCase.exitCode != 0) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("vantrel: ", 0), 0u) << result.err;
        EXPECT_EQ(TreeOf(dir.Path()), before) << "a failed command changed its folder";
    }
}

}  // namespace CommandCases
