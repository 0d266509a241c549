/*
 * Drives a progress display with stage counts at times the test picks and compares the text it
 * writes. Two small harnesses own the stream, the clock value and the display; their At() sets the
 * clock and then sends one update, so no test waits for real time. SDisplayUnderTest reports each
 * stage by itself, as a terminal bar or plain lines, while SPlannedRun first hands over the shares
 * of three stages, so that its figures cover the whole run.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ProgressDisplay.h"
#include "support/TestSupport.h"

namespace {

using DataCompiler::EOrthophotoStage;
using DataCompiler::SOrthophotoProgress;

// A display on a string stream whose clock the test sets.
struct SDisplayUnderTest {
    std::ostringstream out;
    double now = 0.0;
    // Has to stay below out and now: members are built in order of declaration and destroyed in
    // reverse, so both exist as long as the display that uses them.
    Tool::CProgressDisplay display;

    // The clock reads now through this at each call, so assigning now moves the display's time. It
    // also ties the display to this very object, which must not be copied or moved.
    explicit SDisplayUnderTest(bool terminal, Tool::EVerbosity verbosity = Tool::EVerbosity::Normal)
        : display(
              out, terminal, [this] { return now; }, verbosity)
    {
    }

    void At(double time, EOrthophotoStage stage, std::size_t done, std::size_t total)
    {
        now = time;
        display.Update(SOrthophotoProgress{stage, done, total});
    }
};

// A display that follows a whole run of three stages with the shares 10%, 50% and 40%.
struct SPlannedRun {
    std::ostringstream out;
    double now = 0.0;
    Tool::CProgressDisplay display;

    explicit SPlannedRun(Tool::EProgressStyle style)
        : display(
              out, style, [this] { return now; }, Tool::EVerbosity::Normal)
    {
        // Comes before the first update. The shares add up to 1: with collecting done and
        // rendering half through, 0.1 + 0.5 * 0.5 = 35% of the run is done.
        display.PlanRun({{EOrthophotoStage::CollectLeaves, 0.1},
                         {EOrthophotoStage::RenderTiles, 0.5},
                         {EOrthophotoStage::StitchBlocks, 0.4}});
    }

    void At(double time, EOrthophotoStage stage, std::size_t done, std::size_t total)
    {
        now = time;
        display.Update(SOrthophotoProgress{stage, done, total});
    }
};

// The time left counts the stages still to come at the pace of those so far, weighed by their
// shares: the end of rendering leaves the stitching's time, not nothing.
TEST(ProgressDisplay, TimeLeftIsTheWholeRunsWeighedByStageShares)
{
    SPlannedRun test(Tool::EProgressStyle::Lines);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 0, 4);
    test.At(2.0, EOrthophotoStage::CollectLeaves, 4, 4);  // 2 s for a tenth: 20 s a run, 18 s to go
    test.At(2.0, EOrthophotoStage::RenderTiles, 0, 10);
    // Rendering would take 10 s at this pace: (2 + 10) s for 60% is 20 s a run; 5 s of it and the
    // stitching's 40% are left.
    test.At(7.0, EOrthophotoStage::RenderTiles, 5, 10);
    test.At(12.0, EOrthophotoStage::RenderTiles, 10, 10);
    test.At(12.0, EOrthophotoStage::StitchBlocks, 0, 2);
    // Prints nothing: only 4 s have passed since the line at 12.0, and the count is not final.
    test.At(16.0, EOrthophotoStage::StitchBlocks, 1, 2);
    test.At(20.0, EOrthophotoStage::StitchBlocks, 2, 2);
    test.display.Finish();
    EXPECT_EQ(TestSupport::Lines(test.out.str()),
              (std::vector<std::string>{
                  "tiles inspected: 4 of 4 (100%), took 2s, about 18s left in all",
                  "groups rendered: 5 of 10 (50%), about 13s left in all",
                  "groups rendered: 10 of 10 (100%), took 10s, about 8s left in all",
                  "blocks stitched: 2 of 2 (100%), took 8s",
              }));
    // Rendering ran from 2.0 to 12.0. The size is asserted first because the checks below index
    // the vector.
    const std::vector<Tool::SStageTime> times = test.display.StageTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1].label, "groups rendered");
    EXPECT_DOUBLE_EQ(times[1].seconds, 10.0);
    EXPECT_TRUE(times[2].finished);
    EXPECT_DOUBLE_EQ(test.display.RunSeconds(), 20.0);
}

// GDAL's line counts the whole run: a tick every 2.5%, the tens written out.
TEST(ProgressDisplay, DotsCountTheWholeRunAsGdalDoes)
{
    SPlannedRun test(Tool::EProgressStyle::Dots);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 0, 1);
    test.At(0.1, EOrthophotoStage::CollectLeaves, 1, 1);
    // Each group is worth 5% of the run, hence two ticks of 2.5%. The clock stands still here, as
    // the expected line follows from counts and shares alone.
    for (std::size_t done = 0; done <= 10; ++done) {
        test.At(1.0, EOrthophotoStage::RenderTiles, done, 10);
    }
    test.At(2.0, EOrthophotoStage::StitchBlocks, 0, 3);
    test.At(2.0, EOrthophotoStage::StitchBlocks, 3, 3);
    test.display.Finish();
    EXPECT_EQ(test.out.str(), "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
}

// A run that stops in rendering ends its line where it stopped; a warning takes a line of its own
// and the dots go on below it.
TEST(ProgressDisplay, DotsStopWhereTheRunStoppedAndMakeWayForWarnings)
{
    SPlannedRun test(Tool::EProgressStyle::Dots);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 1, 1);  // 10%
    test.At(1.0, EOrthophotoStage::RenderTiles, 1, 10);   // 15%
    // The line stands at 15%, two dots past the 10. Below the warning it goes on without repeating
    // anything: a dot for 17.5%, the 20, three dots, the 30 and two dots up to 35%. Finish() then
    // adds no "- done.", as the run is incomplete.
    test.display.Notice("vantrel: warning: tile left out\n");
    test.At(2.0, EOrthophotoStage::RenderTiles, 5, 10);  // 35%
    test.display.Finish();
    EXPECT_EQ(test.out.str(), "0...10..\nvantrel: warning: tile left out\n.20...30..\n");
}

TEST(ProgressDisplay, PlainLinesComeEveryFewSecondsAndAtEachStagesEnd)
{
    SDisplayUnderTest test(false);
    // One count every 1.5 s: 4.5 s after a line is too soon for the next, 6 s is enough, hence
    // lines at 6.0 and 12.0. At 6.0, 4 groups took 6 s, so the other 6 need about 9 s. The final
    // count is printed although only 3 s have passed.
    for (std::size_t done = 0; done <= 10; ++done) {
        test.At(1.5 * static_cast<double>(done), EOrthophotoStage::RenderTiles, done, 10);
    }
    // A short stage shows only its final count.
    test.At(15.2, EOrthophotoStage::StitchBlocks, 0, 2);
    test.At(15.4, EOrthophotoStage::StitchBlocks, 1, 2);
    test.At(15.6, EOrthophotoStage::StitchBlocks, 2, 2);
    test.display.Finish();

    EXPECT_EQ(TestSupport::Lines(test.out.str()), (std::vector<std::string>{
                                                      "groups rendered: 4 of 10 (40%), about 9s left",
                                                      "groups rendered: 8 of 10 (80%), about 3s left",
                                                      "groups rendered: 10 of 10 (100%), took 15s",
                                                      "blocks stitched: 2 of 2 (100%), took 0s",
                                                  }));
}

TEST(ProgressDisplay, TerminalBarIsRedrawnInPlaceAndEndsWithItsStage)
{
    SDisplayUnderTest test(true);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 0, 4);
    test.At(0.05, EOrthophotoStage::CollectLeaves, 1, 4);  // too soon to redraw
    test.At(2.0, EOrthophotoStage::CollectLeaves, 2, 4);
    test.At(2.01, EOrthophotoStage::CollectLeaves, 4, 4);  // the final count always shows
    test.At(2.02, EOrthophotoStage::CollectLeaves, 4, 4);  // and only once
    test.At(3.0, EOrthophotoStage::RenderTiles, 0, 3);
    test.At(4.0, EOrthophotoStage::RenderTiles, 1, 3);
    test.display.Finish();  // the run ended before the stage did

    // The bar has 24 cells: 2 of 4 fills 12, 1 of 3 fills 8. A count of 0 gives no pace, so no
    // time left is shown. The five blanks after "took 2s" cover the tail of the longer line before
    // it, and Finish() supplies the last line break.
    const std::string expected =
        "\rtiles inspected [------------------------] 0 of 4 (0%)"
        "\rtiles inspected [############------------] 2 of 4 (50%), about 2s left"
        "\rtiles inspected [########################] 4 of 4 (100%), took 2s     \n"
        "\rgroups rendered [------------------------] 0 of 3 (0%)"
        "\rgroups rendered [########----------------] 1 of 3 (33%), about 2s left\n";
    EXPECT_EQ(test.out.str(), expected);
}

// A carriage return erases nothing, so a shorter line is padded to the length of the one it
// overwrites. Here "99 of 100 (99%)" is two characters longer than "1 of 100 (1%)" but "1s" four
// shorter than "1m 39s", which leaves two blanks.
TEST(ProgressDisplay, ShorterBarLinesBlankWhatTheLongerOneLeft)
{
    SDisplayUnderTest test(true);
    test.At(0.0, EOrthophotoStage::RenderTiles, 0, 100);
    test.At(1.0, EOrthophotoStage::RenderTiles, 1, 100);    // ", about 1m 39s left"
    test.At(61.0, EOrthophotoStage::RenderTiles, 99, 100);  // ", about 1s left"
    const std::string out = test.out.str();
    const std::string last = out.substr(out.rfind('\r') + 1);
    const std::string previous = out.substr(0, out.rfind('\r'));
    EXPECT_EQ(last.size(), previous.substr(previous.rfind('\r') + 1).size());
    EXPECT_NE(last.find("99 of 100 (99%), about 1s left  "), std::string::npos) << last;
}

// A message first ends the open bar line; the next update draws the bar again in full below it.
TEST(ProgressDisplay, MessagesStartOnAFreshLineBelowTheBar)
{
    SDisplayUnderTest test(true);
    test.At(0.0, EOrthophotoStage::RenderTiles, 0, 2);
    test.display.Message("Error reading file a.osgb\n");
    test.At(1.0, EOrthophotoStage::RenderTiles, 1, 2);
    EXPECT_EQ(test.out.str(),
              "\rgroups rendered [------------------------] 0 of 2 (0%)\n"
              "Error reading file a.osgb\n"
              "\rgroups rendered [############------------] 1 of 2 (50%), about 1s left");
}

// Zero of zero counts as 100%, and being a final count it is printed at the first update.
TEST(ProgressDisplay, EmptyStageIsReportedAsDone)
{
    SDisplayUnderTest test(false);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 0, 0);
    EXPECT_EQ(test.out.str(), "tiles inspected: 0 of 0 (100%), took 0s\n");
}

TEST(ProgressDisplay, VerboseRunSaysEachStagesTimeOnceEvenWhenTheRunStopsInIt)
{
    SDisplayUnderTest test(false, Tool::EVerbosity::Verbose);
    test.At(0.0, EOrthophotoStage::CollectLeaves, 0, 1);
    test.At(0.4, EOrthophotoStage::CollectLeaves, 1, 1);
    test.At(0.45, EOrthophotoStage::CollectLeaves, 1, 1);
    test.At(0.5, EOrthophotoStage::RenderTiles, 0, 2);
    // Time passes without an update; Finish() reads the clock itself, so the open stage lasts 3.0
    // - 0.5 = 2.5 s. The second call must add nothing.
    test.now = 3.0;
    test.display.Finish();
    test.display.Finish();
    EXPECT_EQ(TestSupport::Lines(test.out.str()), (std::vector<std::string>{
                                                      "tiles inspected: 1 of 1 (100%), took 0s",
                                                      "vantrel: tiles inspected in 0.4s",
                                                      "vantrel: groups rendered (unfinished) in 2.5s",
                                                  }));
}

TEST(ProgressDisplay, QuietRunShowsNeitherProgressNorNoticesButMessages)
{
    SDisplayUnderTest test(true, Tool::EVerbosity::Quiet);
    test.At(0.0, EOrthophotoStage::RenderTiles, 0, 2);
    test.display.Notice("vantrel: warning: something\n");
    test.At(1.0, EOrthophotoStage::RenderTiles, 2, 2);
    test.display.Message("vantrel: an error\n");
    test.display.Finish();
    EXPECT_EQ(test.out.str(), "vantrel: an error\n");
}

TEST(ProgressDisplay, DurationsReadAsSecondsMinutesOrHours)
{
    // Negative times read as zero. Seconds are rounded before they are split, so 59.6 becomes 60
    // and reads "1m 00s". The form with hours drops the seconds: 7620 s is 2 h and 420 s, thus "2h
    // 07m".
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-3.0, "0s"}, {0.0, "0s"}, {42.4, "42s"}, {59.6, "1m 00s"}, {185.0, "3m 05s"}, {7620.0, "2h 07m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tool::FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
