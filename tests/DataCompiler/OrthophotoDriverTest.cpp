// The driver called in process: what it checks, creates, prints and removes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <osg/Notify>
#include <set>
#include <string>
#include <vector>

#include "DataCompiler/CompilerText.h"
#include "DataCompiler/DataCompiler.h"
#include "OrthoTestSupport.h"

namespace {

namespace fs = std::filesystem;
using DataCompiler::EOrthophotoStage;

// One 20 m tile of four leaves from (-10, -10): 80 x 80 pixels at 0.25.
Tool::SSampleOptions OneTile()
{
    // At 0.25 the tile's origin is grid cell -10 / 0.25 = -40 on both axes, which is where the
    // "-40_-40_80_80" in the names of its temporary images comes from. Changing the origin, the
    // size or the resolution used with it changes those names.
    Tool::SSampleOptions options;
    options.tilesX = 1;
    options.tilesY = 1;
    options.tileSize = 20.0;
    options.levels = 2;
    options.textureSize = 32;
    options.meshCells = 8;
    options.originX = -10.0;
    options.originY = -10.0;
    return options;
}

// OpenSceneGraph's own diagnostics go to stderr here, so stdout shows what the driver prints.
class CStandardErrorNotifyHandler : public osg::NotifyHandler {
public:
    void notify(osg::NotifySeverity, const char* message) override { std::cerr << message; }
};

// Runs the entry point that takes options, with the size limit fixed at 8000 and the format at
// png, and returns whatever reached stdout during the call.
std::string RunCapturingStdout(const std::string& dataset, const std::string& output, double resolution,
                               bool removeTemporary, const DataCompiler::SOrthophotoOptions& options = {})
{
    // The handler is process-wide and stays installed after this function returns. It goes in
    // before the capture starts, so the library's messages cannot mix with the captured text.
    osg::setNotifyHandler(new CStandardErrorNotifyHandler);
    testing::internal::CaptureStdout();
    DataCompiler::ObliquePhotography2OrthophotoMap(dataset, output, resolution, 8000, "png", removeTemporary,
                                                   options);
    return testing::internal::GetCapturedStdout();
}

TEST(OrthophotoDriver, MissingDatasetReturnsWithoutATrace)
{
    TestSupport::TempDir dir;
    const std::string output = dir.Prefix() + "out/";
    // The folder "none/" is never created. Both checks together show that the dataset is looked at
    // before the output folder is made.
    EXPECT_EQ(RunCapturingStdout(dir.Prefix() + "none/", output, 0.1, true), "");
    EXPECT_FALSE(fs::exists(output));
}

TEST(OrthophotoDriver, UnusableResolutionReturnsWithoutATrace)
{
    TestSupport::TempDir dir;
    // The dataset is usable, so the resolution is the only reason left for the run to be refused.
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "sample", OneTile()).exitCode, 0);
    // The last two values need care in any range check: NaN compares false with everything, so a
    // plain `<= 0` test lets it through, and infinity is greater than zero.
    for (const double resolution :
         {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const std::string output = dir.Prefix() + "out/";
        EXPECT_EQ(RunCapturingStdout(dir.Prefix() + "sample/", output, resolution, true), "") << resolution;
        EXPECT_FALSE(fs::exists(output)) << resolution;
    }
}

// A view the run cannot render is refused before anything is made; straight down, the tilt and
// reference height are not looked at.
TEST(OrthophotoDriver, AnUnusableViewIsRefusedBeforeAnythingIsWritten)
{
    using DataCompiler::EViewDirection;
    TestSupport::TempDir dir;
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "sample", OneTile()).exitCode, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first three entries have a tilt that is refused, with the reference height switched off.
    // The last two have an accepted tilt of 45 and the height switched on, so the non-finite
    // height alone must cause the refusal.
    const DataCompiler::SOrthophotoView refused[] = {
        {EViewDirection::North, 4.9, false, 0.0}, {EViewDirection::East, 70.1, false, 0.0},
        {EViewDirection::South, nan, false, 0.0}, {EViewDirection::West, 45.0, true, inf},
        {EViewDirection::North, 45.0, true, nan},
    };
    for (const DataCompiler::SOrthophotoView& view : refused) {
        // All cases share one output path, so a folder left behind by one of them would make the
        // later ones fail too.
        const std::string output = dir.Prefix() + "out/";
        DataCompiler::SOrthophotoOptions options;
        options.view = view;
        DataCompiler::SOrthophotoReport report;
        // This overload also fills a report, which tells a refused run from a completed one and
        // carries the reason as text.
        DataCompiler::ObliquePhotography2OrthophotoMap(dir.Prefix() + "sample/", output, 0.25, 8000, "png",
                                                       true, options, report);
        EXPECT_FALSE(report.started) << view.tiltDegrees;
        EXPECT_EQ(report.notStarted, ConsoleText::kUnusableView) << view.tiltDegrees;
        EXPECT_FALSE(fs::exists(output)) << view.tiltDegrees;
    }
}

TEST(OrthophotoDriver, ThePlainEntryPointPrintsItsFourLines)
{
    // Drawing needs a context. The tests above do without this check because they expect the run
    // to be refused before it draws.
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "sample", OneTile()).exitCode, 0);
    testing::internal::CaptureStdout();
    // Called directly rather than through RunCapturingStdout, because that helper passes options
    // and so reaches the entry point that prints nothing itself.
    DataCompiler::ObliquePhotography2OrthophotoMap(dir.Prefix() + "sample/", dir.Prefix() + "out/", 0.25,
                                                   8000, "png", true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The whole text is compared, so an additional line on stdout fails the test just as a missing
    // or reordered one does.
    EXPECT_EQ(printed, std::string(ConsoleText::kCollectingLeaves) + "\n" + ConsoleText::kTakingPictures +
                           "\n" + ConsoleText::kStitchingImages + "\n" + ConsoleText::kFinished + "\n");
    EXPECT_TRUE(fs::exists(dir.Path() / "out" / "0image.png"));
}

TEST(OrthophotoDriver, RunsEveryStageInOrderAndKeepsTheTilesWhenAsked)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    ASSERT_EQ(OrthoTest::MakeSample(dataset, OneTile()).exitCode, 0);
    // With the metadata gone, the reference lines of the report have no source and must come out
    // empty instead of stopping the run.
    fs::remove(dataset / "metadata.xml");
    // Neither "new" nor "out" exists yet, so the run has to create the parent folder as well.
    const std::string output = dir.Prefix() + "new/out/";

    std::vector<DataCompiler::SOrthophotoProgress> reports;
    DataCompiler::SOrthophotoOptions options;
    // Both callbacks hold references to locals of this test, which therefore have to outlive the
    // call that uses them.
    options.progress = [&reports](const DataCompiler::SOrthophotoProgress& p) { reports.push_back(p); };
    std::string lines;
    options.progressLine = [&lines](const std::string& line) { lines += line + "\n"; };
    const std::string printed = RunCapturingStdout(dataset.string() + "/", output, 0.25, false, options);

    // The extended entry point prints nothing itself and hands the host the plain one's lines.
    const std::string expected = std::string(ConsoleText::kCollectingLeaves) + "\n" +
                                 ConsoleText::kTakingPictures + "\n" + ConsoleText::kStitchingImages + "\n" +
                                 ConsoleText::kFinished + "\n";
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lines, expected);
    // Without metadata.xml the outputs are still written, with empty reference texts.
    const std::vector<std::string> report =
        OrthoTest::SplitLines(TestSupport::ReadFile(output + "report.txt"));
    // Stops the test before the fixed indexes below could read past the end of a short report.
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0], "SRS: ");
    EXPECT_EQ(report[1], "SRSOrigin: ");
    EXPECT_EQ(report[2], "0image.png");
    for (const char* name : {"0image.png", "0image.pnw", "0image.txt"}) {
        EXPECT_TRUE(fs::exists(output + name)) << name;
    }
    // A set is used because a directory is listed in no particular order; comparing it whole also
    // catches files that should not be there.
    std::set<std::string> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(output + "temp")) {
        kept.insert(entry.path().filename().string());
    }
    // The tile images, with the folder's mark and the plan of the run they belong to.
    EXPECT_EQ(kept, (std::set<std::string>{"-40_-40_80_80-height.png", "-40_-40_80_80-image.png",
                                           "vantrel-temp", "vantrel-plan.json"}));

    // Each stage reports its counts in order and ends with all of its units done.
    ASSERT_FALSE(reports.empty());
    // Consecutive reports of the same stage collapse into one entry. A stage that came back after
    // another had begun would appear twice and break the comparison.
    std::vector<EOrthophotoStage> stages;
    for (const DataCompiler::SOrthophotoProgress& p : reports) {
        if (stages.empty() || stages.back() != p.stage) {
            stages.push_back(p.stage);
        }
        EXPECT_LE(p.done, p.total);
    }
    EXPECT_EQ(stages,
              (std::vector<EOrthophotoStage>{EOrthophotoStage::CollectLeaves, EOrthophotoStage::RenderTiles,
                                             EOrthophotoStage::StitchBlocks}));
    for (const EOrthophotoStage stage : stages) {
        const DataCompiler::SOrthophotoProgress* last = nullptr;
        for (const DataCompiler::SOrthophotoProgress& p : reports) {
            // Keeps overwriting the pointer on each match, so it ends on the stage's latest
            // report. It points into `reports`, which must not grow while the pointer is in use.
            last = p.stage == stage ? &p : last;
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->done, last->total);
        // One tile to inspect, one tile to render and one block to stitch give each stage a total
        // of 1.
        EXPECT_EQ(last->total, 1u);
    }
}

TEST(OrthophotoDriver, BlockPastThePngLimitIsLeftOutWithAWarningAndTheRestWritten)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    // Two 4 m tiles 500 km apart under a limit that keeps them together: at 0.5 their block is
    // 1000012 x 8 pixels, past the 1000000 a side that libpng takes (it would abort the process).
    Tool::SSampleOptions options;
    // The tile counts are left alone because MakeFarApartSample sets both to 1 for each of its two
    // samples.
    options.tileSize = 4.0;
    options.levels = 1;
    options.textureSize = 16;
    options.meshCells = 4;
    options.originX = -2.0;
    options.originY = -2.0;
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "near";
    // The near tile spans -2 to 2 and the far one 500000 to 500004, so the union is 500006 m wide
    // and 4 m high. Divided by 0.5, that is 1000012 x 8 pixels.
    ASSERT_TRUE(OrthoTest::MakeFarApartSample(dataset, dir.Path() / "far", options, 500000.0, -2.0));

    // Both ways of running must treat the oversized block alike, so each gets its own output
    // folder and the same expectations.
    for (const bool straightforward : {false, true}) {
        SCOPED_TRACE(straightforward ? "straightforward" : "pipelined");
        const std::string output = dir.Prefix() + (straightforward ? "plain/" : "pipelined/");
        std::vector<std::string> warnings;
        DataCompiler::SOrthophotoOptions runOptions;
        runOptions.straightforward = straightforward;
        runOptions.warning = [&warnings](const std::string& warning) { warnings.push_back(warning); };
        // The same warnings come with their code, for hosts that act on what they are about.
        std::vector<DataCompiler::SOrthophotoWarning> coded;
        runOptions.diagnostic = [&coded](const DataCompiler::SOrthophotoWarning& warning) {
            coded.push_back(warning);
        };
        // The capture only keeps the run's output out of the test log; the text is thrown away.
        testing::internal::CaptureStdout();
        // The size limit of 4000000 pixels is far above the block's width, so the two tiles are
        // not split into separate blocks and the format's own limit is what gets hit.
        DataCompiler::ObliquePhotography2OrthophotoMap(dataset.string() + "/", output, 0.5, 4000000, "png",
                                                       true, runOptions);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(warnings, (std::vector<std::string>{std::string(ConsoleText::kImageTooLarge) +
                                                      "\"0image.png\" (1000012 x 8 pixels, png takes at most "
                                                      "1000000 a side)"}));
        ASSERT_EQ(coded.size(), 1u);
        EXPECT_EQ(coded[0].code, DataCompiler::EWarningCode::ImageTooLarge);
        // Both callbacks must deliver the same text, so a host may listen to either one.
        EXPECT_EQ(coded[0].text, warnings[0]);
        EXPECT_FALSE(fs::exists(output + "0image.png"));
        // An image that was left out must not leave its partially written file behind either.
        EXPECT_FALSE(fs::exists(output + "0image.partial.png"));
        const std::vector<std::string> report =
            OrthoTest::SplitLines(TestSupport::ReadFile(output + "report.txt"));
        // Two header lines, then six lines for the one block: name, left top, left bottom, width,
        // height and an empty line. Index 3 is thus the left top corner and index 5 the width.
        ASSERT_EQ(report.size(), 2u + 6);
        EXPECT_EQ(report[3], "lefttop: [-2, 2]");
        EXPECT_EQ(report[5], "width: 500006");
        // The sidecar files do not depend on the image: the world file still has its six lines,
        // and the height file still holds samples.
        EXPECT_EQ(OrthoTest::SplitLines(TestSupport::ReadFile(output + "0image.pnw")).size(), 6u);
        EXPECT_FALSE(TestSupport::ReadFile(output + "0image.txt").empty());
    }
}

// A host that names its folders without the closing separator gets its files inside the output
// folder, not beside it under names that begin with the folder's own ("outreport.txt").
TEST(OrthophotoDriver, FoldersWithoutAClosingSeparatorHoldTheRun)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "needs an X display";
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(OrthoTest::MakeSample(dir.Path() / "sample", OneTile()).exitCode, 0);
    // Both paths are passed without a closing separator, unlike in the other tests. The captured
    // text is of no interest here and is dropped.
    RunCapturingStdout((dir.Path() / "sample").string(), (dir.Path() / "out").string(), 0.25, true);
    std::set<std::string> beside;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path())) {
        beside.insert(entry.path().filename().string());
    }
    // Lists the parent folder, where a file name glued to the output folder's name would turn up
    // as an extra entry.
    EXPECT_EQ(beside, (std::set<std::string>{"sample", "out"}));
    for (const char* name : {"report.txt", "0image.png", "0image.pnw", "0image.txt", "0image.pgw"}) {
        EXPECT_TRUE(fs::is_regular_file(dir.Path() / "out" / name)) << name;
    }
    // The reference system comes from the sample's metadata.xml, so finding it here shows that the
    // dataset path was joined correctly as well.
    EXPECT_EQ(OrthoTest::SplitLines(TestSupport::ReadFile(dir.Path() / "out" / "report.txt"))[0],
              "SRS: EPSG:4547");
    // The run was asked to remove its temporary files, so the folder itself has to be gone, not
    // merely emptied.
    EXPECT_FALSE(fs::exists(dir.Path() / "out" / "temp"));
}

}  // namespace
