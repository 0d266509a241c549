// Bad command lines: every subcommand answers a missing file, a folder where a file belongs, a
// number that is not one or is out of range, and an unknown option with one line on stderr and
// a non-zero exit, never a crash or a trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

// One command line and the answer it must get. The arguments are templates: Substitute fills in
// the paths when the test runs, because the temporary folder does not exist yet when the table is
// built.
struct SCliCase {
    const char* name;
    // "{file}" stands for a plain file, "{folder}" for an empty folder, "{missing}" for a path that
    // does not exist, "{out}" for a fresh output path, "{image}" for a fresh image path, "{damaged}"
    // for a scene file that loads but draws past its vertices.
    std::vector<std::string> args;
    // Compared exactly, so a case fails when the tool refuses the input with a different non-zero
    // code.
    int exitCode;
    // Passed to RunTool beside the arguments. Only the two transform cases with bad points set it;
    // the others leave it empty.
    std::string input = "";
};

void PrintTo(const SCliCase& cliCase, std::ostream* out) { *out << cliCase.name; }

// The same mistake does not give the same code everywhere: a missing path is 2 for preview and
// extract but 1 for ortho, tiles and render. The large numbers are picked to overflow: 99999999999
// exceeds both a 32-bit int and a 32-bit unsigned, and 1e999 exceeds the range of a double. A new
// case needs only a row here, provided its name is unique and made of letters, digits and
// underscores.
const std::vector<SCliCase> kCases = {
    {"NoSubcommand", {}, 2},
    {"UnknownSubcommand", {"frobnicate"}, 2},
    {"UnknownTopLevelOption", {"--frobnicate"}, 2},

    {"EpsgUnknownOption", {"epsg", "--frobnicate"}, 2},
    {"EpsgKeyThatIsNoNumber", {"epsg", "EPSG:abc"}, 2},
    {"EpsgCodeOutOfRange", {"epsg", "EPSG:99999999999999999999"}, 2},

    {"TransformMissingTarget", {"transform", "EPSG:4326"}, 2},
    {"TransformUnknownSystem", {"transform", "EPSG:4326", "EPSG:nope"}, 2},
    {"TransformUnknownOption", {"transform", "EPSG:4326", "EPSG:4547", "--frobnicate"}, 2},
    {"TransformPointThatIsNoNumber", {"transform", "EPSG:4326", "EPSG:4547"}, 1, "abc def\n"},
    {"TransformPointOutOfRange", {"transform", "EPSG:4326", "EPSG:4547"}, 1, "1e999 0\n"},

    {"MakeSampleWithoutFolder", {"make-sample"}, 2},
    {"MakeSampleOntoAFile", {"make-sample", "{file}"}, 2},
    {"MakeSampleUnderAFile", {"make-sample", "{file}/dataset"}, 1},
    {"MakeSampleLevelsNoNumber", {"make-sample", "{out}", "--levels", "two"}, 2},
    {"MakeSampleLevelsZero", {"make-sample", "{out}", "--levels", "0"}, 2},
    {"MakeSampleLevelsBeyondInt", {"make-sample", "{out}", "--levels", "99999999999"}, 2},
    {"MakeSampleTileSizeNaN", {"make-sample", "{out}", "--tile-size", "nan"}, 2},
    {"MakeSampleTileSizeInfinite", {"make-sample", "{out}", "--tile-size", "inf"}, 2},
    {"MakeSampleTileSizeNegative", {"make-sample", "{out}", "--tile-size", "-1"}, 2},
    {"MakeSampleTooManyTiles", {"make-sample", "{out}", "--tiles", "1000", "1"}, 2},
    {"MakeSampleUnknownOption", {"make-sample", "{out}", "--frobnicate"}, 2},

    {"PreviewWithoutFile", {"preview"}, 2},
    {"PreviewMissingFile", {"preview", "{missing}"}, 2},
    {"PreviewFolder", {"preview", "{folder}"}, 2},
    {"PreviewUnknownOption", {"preview", "{file}", "--frobnicate"}, 2},

    {"ExtractMissingSource", {"extract", "{missing}", "{out}"}, 2},
    {"ExtractFileAsSource", {"extract", "{file}", "{out}"}, 2},
    {"ExtractFolderWithoutMetadata", {"extract", "{folder}", "{out}"}, 2},
    {"ExtractWithoutTarget", {"extract", "{folder}"}, 2},

    {"OrthoWithoutOutput", {"ortho", "{folder}"}, 2},
    {"OrthoMissingDataset", {"ortho", "{missing}", "{out}"}, 1},
    {"OrthoFileAsDataset", {"ortho", "{file}", "{out}"}, 1},
    {"OrthoFolderWithoutTiles", {"ortho", "{folder}", "{out}"}, 1},
    {"OrthoResolutionNoNumber", {"ortho", "{folder}", "{out}", "--resolution", "fine"}, 2},
    {"OrthoResolutionZero", {"ortho", "{folder}", "{out}", "--resolution", "0"}, 2},
    {"OrthoResolutionNegative", {"ortho", "{folder}", "{out}", "--resolution", "-0.5"}, 2},
    {"OrthoResolutionNaN", {"ortho", "{folder}", "{out}", "--resolution", "nan"}, 2},
    {"OrthoResolutionInfinite", {"ortho", "{folder}", "{out}", "--resolution", "inf"}, 2},
    {"OrthoMaxSizeZero", {"ortho", "{folder}", "{out}", "--max-size", "0"}, 2},
    {"OrthoMaxSizeBeyondUnsigned", {"ortho", "{folder}", "{out}", "--max-size", "99999999999"}, 2},
    {"OrthoExtensionWithPath", {"ortho", "{folder}", "{out}", "--ext", "../png"}, 2},
    {"OrthoUnknownOption", {"ortho", "{folder}", "{out}", "--frobnicate"}, 2},

    {"TilesWithoutFile", {"tiles"}, 2},
    {"TilesMissingFile", {"tiles", "{missing}"}, 1},
    {"TilesFolder", {"tiles", "{folder}"}, 1},
    {"TilesNotAScene", {"tiles", "{file}"}, 1},
    {"TilesDamagedScene", {"tiles", "{damaged}"}, 1},
    {"TilesUnknownOption", {"tiles", "{file}", "--frobnicate"}, 2},

    {"RenderWithoutOutput", {"render", "{file}"}, 2},
    {"RenderMissingModel", {"render", "{missing}", "{image}"}, 1},
    {"RenderFolderAsModel", {"render", "{folder}", "{image}"}, 1},
    {"RenderNotAScene", {"render", "{file}", "{image}"}, 1},
    {"RenderIntoMissingFolder", {"render", "{file}", "{missing}/out.png"}, 1},
    {"RenderOutputWithoutExtension", {"render", "{file}", "{out}"}, 2},
    {"RenderSizeNoNumber", {"render", "{file}", "{image}", "--size", "wide", "100"}, 2},
    {"RenderSizeZero", {"render", "{file}", "{image}", "--size", "0", "100"}, 2},
    {"RenderSizeBeyondInt", {"render", "{file}", "{image}", "--size", "99999999999", "100"}, 2},
    {"RenderClearNaN", {"render", "{file}", "{image}", "--clear", "nan", "0", "0", "1"}, 2},
    {"RenderUnknownOption", {"render", "{file}", "{image}", "--frobnicate"}, 2},
};

// Works on its own copy of the argument, so the shared table keeps its placeholders for other
// runs. Text around a placeholder stays: "{file}/dataset" becomes a path ending in
// plain.txt/dataset, which lies beneath a regular file.
std::string Substitute(std::string arg, const TestSupport::TempDir& dir)
{
    // The test creates only plain.txt and folder; the missing, out and out.png paths are just
    // names. {out} has no extension while {image} ends in .png, and the case for an output without
    // an extension depends on that difference. {damaged} is the one path outside the temporary
    // folder.
    const std::pair<const char*, std::string> places[] = {
        {"{file}", (dir.Path() / "plain.txt").string()},
        {"{folder}", (dir.Path() / "folder").string()},
        {"{missing}", (dir.Path() / "missing.osgb").string()},
        {"{out}", (dir.Path() / "out").string()},
        {"{image}", (dir.Path() / "out.png").string()},
        {"{damaged}",
         std::string(VANTREL_SOURCE_DIR) + "/fuzz/regressions/osgb/draws-past-its-vertices.osgb"},
    };
    for (const auto& [place, path] : places) {
        // Only the first occurrence of each placeholder is replaced, so an argument must not
        // repeat one. Arguments without any, such as "--levels", come back unchanged.
        const std::size_t at = arg.find(place);
        if (at != std::string::npos) {
            // The length is that of the placeholder with its braces, 6 for "{file}", so neither
            // brace is left in the path.
            arg.replace(at, std::string(place).size(), path);
        }
    }
    return arg;
}

class CliInput : public ::testing::TestWithParam<SCliCase> {};

TEST_P(CliInput, AnswersWithOneLineAndAnExitCode)
{
    const SCliCase& cliCase = GetParam();
    // The check covers every case, including those that open no window, and comes before anything
    // is written to disk.
    if (!TestSupport::HaveDisplay()) {
        GTEST_SKIP() << "the window commands check their display first";
    }
    // Each case gets a folder of its own, and the object must live until the listing below is
    // done, since the paths in the arguments point into it.
    TestSupport::TempDir dir;
    // The file exists and can be read, but its text is no scene, so a command gets past the test
    // for existence and has to fail on the content.
    TestSupport::WriteFile(dir.Path() / "plain.txt", "not a scene\n");
    std::filesystem::create_directory(dir.Path() / "folder");
    std::vector<std::string> args;
    for (const std::string& arg : cliCase.args) {
        args.push_back(Substitute(arg, dir));
    }

    const TestSupport::ToolResult result = TestSupport::RunTool(args, cliCase.input);

    EXPECT_EQ(result.exitCode, cliCase.exitCode) << result.err;
    // Counts line ends, so silence gives 0 and a trace of several lines gives more than 1; a
    // message without its final newline fails as well.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix; any other outcome is npos.
    EXPECT_EQ(result.err.rfind("vantrel: ", 0), 0u) << result.err;
    // Errors belong on stderr alone, which keeps the output clean for a program reading it.
    EXPECT_EQ(result.out, "");
    std::vector<std::string> left;
    // The walk goes into subfolders and the paths are kept relative to the temporary folder, so a
    // file dropped into folder would be listed as folder/name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
        left.push_back(std::filesystem::relative(entry.path(), dir.Path()).string());
    }
    // The order in which a directory is listed is unspecified, so the names are sorted before they
    // are compared with a fixed list.
    std::sort(left.begin(), left.end());
    // Equality works both ways: a leftover out folder, even an empty one, fails the case, and so
    // does an input that the command removed.
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "plain.txt"}))
        << "a failed command left output behind";
}

INSTANTIATE_TEST_SUITE_P(Commands, CliInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCliCase>& cliCase) {
                             return std::string(cliCase.param.name);
                         });

}  // namespace
