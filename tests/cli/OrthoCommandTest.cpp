/*
 * Checks the ortho subcommand where it must refuse or fail: no row of the table and no test here
 * gets as far as an image. The table runs through the shared CommandCase check, one row for each
 * command line. The single test after it needs an environment of its own, so it starts the tool
 * through env instead. Together they fix which exit code a failure gives, which words its one line
 * holds, and that nothing is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandCases.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using CommandCases::CommandCase;
using CommandCases::SCommandCase;

// Missing datasets and bad options are turned down before anything is written; "{folder}" is a
// dataset without a Data folder or metadata, "{dataset}" one with an empty Data folder.
const SCommandCase kOrthoCases[] = {
    {"WithoutOutput", {"ortho", "{folder}"}, 2},
    {"MissingDataset", {"ortho", "{missing}", "{out}"}, 1, {"does not exist"}},
    {"FileAsDataset", {"ortho", "{file}", "{out}"}, 1},
    {"OutputUnderAFile", {"ortho", "{dataset}", "{file}/map"}, 1, {"cannot create the folder {file}: {file} is a file, not a folder"}},
    {"FolderWithoutTiles", {"ortho", "{folder}", "{out}"}, 1},
    {"DatasetWithoutData", {"ortho", "{bare}", "{out}"}, 1, {"holds no Data folder"}},
    {"ResolutionNoNumber", {"ortho", "{folder}", "{out}", "--resolution", "fine"}, 2},
    {"ResolutionZero", {"ortho", "{folder}", "{out}", "--resolution", "0"}, 2},
    {"ResolutionZeroOfADataset", {"ortho", "{dataset}", "{out}", "--resolution", "0"}, 2, {"--resolution"}},
    {"ResolutionNegative", {"ortho", "{folder}", "{out}", "--resolution", "-0.5"}, 2},
    {"ResolutionNegativeOfADataset", {"ortho", "{dataset}", "{out}", "--resolution", "-0.5"}, 2, {"--resolution"}},
    {"ResolutionNaN", {"ortho", "{folder}", "{out}", "--resolution", "nan"}, 2},
    {"ResolutionNaNOfADataset", {"ortho", "{dataset}", "{out}", "--resolution", "nan"}, 2, {"--resolution"}},
    {"ResolutionInfinite", {"ortho", "{folder}", "{out}", "--resolution", "inf"}, 2},
    {"ResolutionInfiniteOfADataset", {"ortho", "{dataset}", "{out}", "--resolution", "inf"}, 2, {"--resolution"}},
    {"MaxSizeZero", {"ortho", "{folder}", "{out}", "--max-size", "0"}, 2},
    {"MaxSizeZeroOfADataset", {"ortho", "{dataset}", "{out}", "--max-size", "0"}, 2, {"--max-size"}},
    {"MaxSizeNegative", {"ortho", "{dataset}", "{out}", "--max-size", "-8"}, 2, {"--max-size"}},
    {"MaxSizeBeyondUnsigned", {"ortho", "{folder}", "{out}", "--max-size", "99999999999"}, 2},
    {"MaxSizeBeyond32Bits", {"ortho", "{dataset}", "{out}", "--max-size", "4294967296"}, 2, {"--max-size"}},
    {"MaxSizeBeyondWhatOneImageHolds", {"ortho", "{dataset}", "{out}", "--max-size", "32768", "--ext", "jpg"}, 2, {"--max-size"}},
    {"MaxSizeBeyondItStraightforward", {"ortho", "{dataset}", "{out}", "--max-size", "32768", "--straightforward"}, 2, {"--max-size"}},
    {"MaxSizeBeyondWhatAPngHolds", {"ortho", "{dataset}", "{out}", "--max-size", "1000001"}, 2, {"--max-size"}},
    {"UnknownPngCompression", {"ortho", "{dataset}", "{out}", "--png-compression", "best"}, 2, {"--png-compression"}},
    {"TileMemoryNegative", {"ortho", "{dataset}", "{out}", "--tile-memory", "-1"}, 2, {"--tile-memory"}},
    {"EmptyExtension", {"ortho", "{dataset}", "{out}", "--ext", ""}, 2, {"--ext"}},
    {"ExtensionWithPath", {"ortho", "{folder}", "{out}", "--ext", "../png"}, 2},
    {"ExtensionWithPathOfADataset", {"ortho", "{dataset}", "{out}", "--ext", "png/../../x"}, 2, {"--ext"}},
    {"ExtensionWithoutAWriter", {"ortho", "{dataset}", "{out}", "--ext", "nosuchformat"}, 2, {"no image writer"}},
    {"FormatWithoutAWriter", {"ortho", "{dataset}", "{out}", "--ext", "gif"}, 2, {"the extensions known here are png, jpg"}},
    {"GreyOnlyFormat", {"ortho", "{dataset}", "{out}", "--ext", "pgm"}, 2, {"pgm holds grey levels only"}},
    {"UnknownOption", {"ortho", "{folder}", "{out}", "--frobnicate"}, 2},
    {"ShardPastTheCount", {"ortho", "{dataset}", "{out}", "--shard", "3/3"}, 2, {"--shard must be K/N"}},
    {"ShardOfNone", {"ortho", "{dataset}", "{out}", "--shard", "0/0"}, 2, {"--shard must be K/N"}},
    {"ShardNotANumber", {"ortho", "{dataset}", "{out}", "--shard", "a/4"}, 2, {"--shard must be K/N"}},
    {"ShardNegative", {"ortho", "{dataset}", "{out}", "--shard", "-1/4"}, 2, {"--shard must be K/N"}},
    {"ShardAndStitch", {"ortho", "{dataset}", "{out}", "--shard", "0/2", "--stitch", "2"}, 2, {"give one of them"}},
    {"StitchOfNone", {"ortho", "{dataset}", "{out}", "--stitch", "0"}, 2, {"at least 1"}},
    {"SlurmOfNone", {"ortho", "{dataset}", "{out}", "--slurm", "0"}, 2, {"at least 1"}},
    {"StitchAndSlurm", {"ortho", "{dataset}", "{out}", "--stitch", "2", "--slurm", "2"}, 2, {"give one of them"}},
    {"ForceOfAWholeRun", {"ortho", "{dataset}", "{out}", "--force"}, 2, {"--force"}},
    {"WaitWithoutSlurm", {"ortho", "{dataset}", "{out}", "--wait"}, 2, {"--slurm runs only"}},
    {"AllowNoSrsWithoutGeoTiff", {"ortho", "{dataset}", "{out}", "--allow-no-srs"}, 2, {"--geotiff runs only"}},
    {"ThreadsNegative", {"ortho", "{dataset}", "{out}", "--threads", "-1"}, 2, {"--threads"}},
    {"ThreadsPastAnyMachine", {"ortho", "{dataset}", "{out}", "--threads", "100000"}, 2, {"--threads"}},
    {"QuietAndVerbose", {"ortho", "{dataset}", "{out}", "-q", "--verbose"}, 2, {"contradict"}},
    {"CreationOptionWithoutGeoTiff", {"ortho", "{dataset}", "{out}", "-co", "COMPRESS=ZSTD"}, 2, {"add --geotiff"}},
    {"CreationOptionWithoutValue", {"ortho", "{dataset}", "{out}", "--geotiff", "-co", "COMPRESS"}, 2, {"-co takes KEY=VALUE", "'COMPRESS'"}},
    {"CreationOptionUnknownToGdal", {"ortho", "{dataset}", "{out}", "--geotiff", "-co", "COMPRESSION=ZSTD"}, 2, {"refuses a -co option", "COMPRESSION"}},
    {"CreationOptionValueRefused", {"ortho", "{dataset}", "{out}", "--geotiff", "-co", "COMPRESS=NOSUCHCODEC"}, 2, {"refuses a -co option", "NOSUCHCODEC"}},
    {"ConfigWithoutValue", {"ortho", "{dataset}", "{out}", "--config", "GDAL_CACHEMAX"}, 2},
    {"ReportJsonOfASubmission", {"ortho", "{dataset}", "{out}", "--slurm", "2", "--report-json", "{out}.json"}, 2, {"--report-json applies"}},
    {"StitchWithoutParts", {"ortho", "{dataset}", "{out}", "--stitch", "2"}, 1, {"shard 0/2 missing; shard 1/2 missing"}},
    {"BlocksWithoutStitch", {"ortho", "{dataset}", "{out}", "--blocks", "0/2"}, 2, {"--stitch runs only"}},
    {"FinishWithoutStitch", {"ortho", "{dataset}", "{out}", "--finish"}, 2, {"--stitch runs only"}},
    {"BlocksAndFinish", {"ortho", "{dataset}", "{out}", "--stitch", "2", "--blocks", "0/2", "--finish"}, 2, {"give one of them"}},
    {"BlocksPastTheSlices", {"ortho", "{dataset}", "{out}", "--stitch", "2", "--blocks", "2/2"}, 2, {"--blocks must be K/M"}},
    {"StitchTasksWithoutSlurm", {"ortho", "{dataset}", "{out}", "--stitch-tasks", "2"}, 2, {"--slurm runs only"}},
    {"SliceWithoutParts", {"ortho", "{dataset}", "{out}", "--stitch", "2", "--blocks", "0/2"}, 1, {"shard 0/2 missing"}},
    {"FinishWithoutParts", {"ortho", "{dataset}", "{out}", "--stitch", "2", "--finish"}, 1, {"shard 0/2 missing"}},
    {"ObliqueUnknownDirection", {"ortho", "{dataset}", "{out}", "--oblique", "up"}, 2, {"--oblique must be north, east, south, west or all"}},
    {"ObliqueVerticalIsNoDirection", {"ortho", "{dataset}", "{out}", "--oblique", "vertical"}, 2, {"--oblique must be"}},
    {"ObliqueWithoutDirection", {"ortho", "{dataset}", "{out}", "--oblique"}, 2},
    {"TiltWithoutOblique", {"ortho", "{dataset}", "{out}", "--tilt", "30"}, 2, {"--oblique runs only"}},
    {"ReferenceHeightWithoutOblique", {"ortho", "{dataset}", "{out}", "--reference-height", "3"}, 2, {"--oblique runs only"}},
    {"TiltBelowRange", {"ortho", "{dataset}", "{out}", "--oblique", "north", "--tilt", "4.9"}, 2, {"--tilt must be a number of degrees from 5 to 70"}},
    {"TiltAboveRange", {"ortho", "{dataset}", "{out}", "--oblique", "all", "--tilt", "70.5"}, 2, {"--tilt must be"}},
    {"TiltNaN", {"ortho", "{dataset}", "{out}", "--oblique", "east", "--tilt", "nan"}, 2, {"--tilt must be"}},
    {"TiltNoNumber", {"ortho", "{dataset}", "{out}", "--oblique", "east", "--tilt", "steep"}, 2},
    {"ReferenceHeightInfinite", {"ortho", "{dataset}", "{out}", "--oblique", "west", "--reference-height", "inf"}, 2, {"--reference-height must be a finite number"}},
    {"ObliqueShardWithoutPlane", {"ortho", "{dataset}", "{out}", "--oblique", "south", "--shard", "0/2"}, 2, {"takes one direction and --reference-height H"}},
    {"ObliqueStitchWithoutPlane", {"ortho", "{dataset}", "{out}", "--oblique", "south", "--stitch", "2"}, 2, {"takes one direction and --reference-height H"}},
    {"ObliqueShardOfAllViews", {"ortho", "{dataset}", "{out}", "--oblique", "all", "--reference-height", "0", "--shard", "0/2"}, 2, {"takes one direction"}},
    {"ObliqueMosaic", {"ortho", "{dataset}", "{out}", "--oblique", "north", "--mosaic"}, 2, {"--mosaic joins north-up blocks only"}},
};

// Exit code 2 marks arguments that cannot be used, 1 a run stopped by what it finds on disk.
// Options are judged first: {folder} alone gives 1, but with --resolution 0 it gives 2. The rows
// on {dataset} repeat such cases where the Data folder exists, and there the line must name the
// option. Shards count from 0, so 0/2 and 1/2 exist and 3/3 does not. 4294967296 is 2^32, which
// would wrap to 0 in 32 bits. Tilts of 4.9 and 70.5 lie just outside 5 to 70.
INSTANTIATE_TEST_SUITE_P(Ortho, CommandCase, ::testing::ValuesIn(kOrthoCases), CommandCases::CaseName);

// Neither EGL (no vendor library answers) nor a display: one line names both remedies, and
// nothing is written.
TEST(OrthoCommand, SaysWhatToDoWhenItCannotRender)
{
    TestSupport::TempDir dir;
    // An empty Data folder is enough for the run to get as far as needing a renderer. Without it
    // the run would stop earlier, also with exit code 1, as the table's FolderWithoutTiles row
    // does, and the message checks below would fail for an unrelated reason.
    fs::create_directories(dir.Path() / "ds" / "Data");
    // Only named here and not created, so its absence at the end shows that the tool made nothing.
    const fs::path output = dir.Path() / "out";
    // env changes the environment of the child alone, so other tests in this process keep theirs.
    // It reads its arguments in order: -u removals, then NAME=value settings, then the program
    // with its own arguments. Dropping DISPLAY leaves no X server to connect to; a vendor list
    // naming a file that does not exist leaves the EGL loader without a driver; dropping
    // VANTREL_GL keeps a value from the caller's shell out of the result. Without these steps the
    // outcome would depend on the machine.
    const TestSupport::ToolResult result = TestSupport::RunProgram(
        "env", {"-u", "DISPLAY", "-u", "VANTREL_GL", "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json",
                VANTREL_TOOL_PATH, "ortho", (dir.Path() / "ds").string(), output.string()});
    // A machine that cannot render makes a failed run, hence 1 and not the 2 for bad arguments.
    // The check is not fatal, so the checks on the text still run and print stderr when they fail.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The two names are searched for separately, so the wording around them may change as long as
    // the message still mentions both EGL and an X display.
    EXPECT_NE(result.err.find("EGL"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("X display"), std::string::npos) << result.err;
    // Counting line ends shows that the message is a single finished line: a library warning
    // printed before it, or a text split over two lines, would raise the count.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // The renderer must therefore be tried before the output folder is created; the other way
    // round, a failed run would leave an empty folder behind.
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
