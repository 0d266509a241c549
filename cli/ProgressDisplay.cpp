/*
 * Shows the progress of a staged run on a stream, as a bar redrawn in place, as plain lines or as
 * a row of ticks, and records how long each stage took. Update drives it: a new stage or label
 * closes the old stage and starts the next, and then the chosen style draws. Shares given to
 * PlanRun let the fraction and the time left cover the whole run. Update, Message and Finish take
 * the mutex, which is not recursive, so helpers such as StartStage and EndBarLine take no lock and
 * count on the caller's. Finish closes the last stage and fixes the run's length.
 */
#include "ProgressDisplay.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "ToolText.h"

namespace Tool {
namespace {

constexpr int kBarWidth = 24;
// GDAL's progress line: a tick every 2.5%, the tens written out.
constexpr int kDotTicks = 40;

double StageFraction(const DataCompiler::SOrthophotoProgress& progress)
{
    // An empty stage counts as complete, which also avoids dividing zero by zero, and a count past
    // the total is held at 1.
    if (progress.total == 0 || progress.done >= progress.total) {
        return 1.0;
    }
    return static_cast<double>(progress.done) / static_cast<double>(progress.total);
}

double SteadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Cuts off rather than rounds, so 199 of 200 gives 99 and 100 does not appear before the count is
// full.
int Percent(std::size_t done, std::size_t total)
{
    return total == 0 ? 100
                      : static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

const char* StageLabel(DataCompiler::EOrthophotoStage stage)
{
    // RunTimeLeft finds a planned stage's recorded time by this label, so a stage reported under
    // another label adds nothing to the pace.
    switch (stage) {
        case DataCompiler::EOrthophotoStage::CollectLeaves:
            return "tiles inspected";
        case DataCompiler::EOrthophotoStage::RenderTiles:
            return "groups rendered";
        case DataCompiler::EOrthophotoStage::StitchBlocks:
            return "blocks stitched";
        case DataCompiler::EOrthophotoStage::FinishGeoTiffs:
            return "GeoTIFFs finished";
    }
    return "work done";
}

std::string FormatDuration(double seconds)
{
    // Rounding comes before the choice of units, so 59.6 seconds becomes "1m 00s" and not "60s".
    // Zero and negative times give "0s"; from an hour up the seconds are dropped, so 3725 gives
    // "1h 02m".
    const long long whole = seconds > 0.0 ? static_cast<long long>(std::llround(seconds)) : 0;
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%llds", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lldm %02llds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldh %02lldm", whole / 3600, (whole % 3600) / 60);
    }
    return text;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

EProgressStyle StandardErrorStyle(EVerbosity verbosity)
{
    // A terminal gets the bar at any verbosity; the verbosity only decides between lines and dots
    // when the output goes elsewhere.
    if (StandardErrorIsTerminal()) {
        return EProgressStyle::Bar;
    }
    return verbosity == EVerbosity::Verbose ? EProgressStyle::Lines : EProgressStyle::Dots;
}

CProgressDisplay::CProgressDisplay(std::ostream& out, bool terminal, Clock clock, EVerbosity verbosity)
    : CProgressDisplay(out, terminal ? EProgressStyle::Bar : EProgressStyle::Lines, std::move(clock),
                       verbosity)
{
}

// The stream is held by reference and must outlive the display. An empty clock falls back to the
// steady clock, which does not jump when the system time is changed. The run's start is read
// through m_clock, so that member has to be initialised before m_runStart.
CProgressDisplay::CProgressDisplay(std::ostream& out, EProgressStyle style, Clock clock, EVerbosity verbosity)
    : m_out(out),
      m_style(style),
      m_clock(clock ? std::move(clock) : Clock(SteadySeconds)),
      m_verbosity(verbosity),
      m_runStart(m_clock())
{
}

// The shares are weights and need not add up to 1, since RunFraction divides by their sum.
void CProgressDisplay::PlanRun(std::vector<SStageShare> stages)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_plan = std::move(stages);
}

double CProgressDisplay::RunSeconds() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Until Finish has set the end, this is the time so far; afterwards it no longer grows.
    return m_runEnd.value_or(m_clock()) - m_runStart;
}

std::vector<SStageTime> CProgressDisplay::StageTimes() const
{
    // The copy is made before the lock is released, so the caller can read it while updates go on.
    // A stage still running stands in it with 0 seconds and not finished.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stageTimes;
}

// The current stage's place in the plan, when it has one.
std::optional<std::size_t> CProgressDisplay::PlannedIndex() const
{
    // Before the first stage m_stage means nothing, so the loop does not run then. If a stage is
    // planned twice, its first place counts.
    for (std::size_t i = 0; m_haveStage && i < m_plan.size(); ++i) {
        if (m_plan[i].stage == m_stage) {
            return i;
        }
    }
    return std::nullopt;
}

// How much of the planned run is done: the stages before the current one whole, and its share in
// proportion to its count.
double CProgressDisplay::RunFraction(const DataCompiler::SOrthophotoProgress& progress) const
{
    const std::optional<std::size_t> current = PlannedIndex();
    if (!current) {
        return StageFraction(progress);
    }
    double before = 0.0;
    double all = 0.0;
    for (std::size_t i = 0; i < m_plan.size(); ++i) {
        before += i < *current ? m_plan[i].share : 0.0;
        all += m_plan[i].share;
    }
    // With shares 1, 3 and 1 and the second stage half done, this is (1 + 1.5) / 5 = 0.5.
    const double fraction = (before + m_plan[*current].share * StageFraction(progress)) / all;
    return std::clamp(fraction, 0.0, 1.0);
}

// The time the planned run still needs: the current stage at its own pace, and each stage after it
// at the pace of the stages so far (seconds per share), which the finished stages and the current
// one's projected length give. Without a plan, the current stage's own.
std::optional<double> CProgressDisplay::RunTimeLeft(const DataCompiler::SOrthophotoProgress& progress,
                                                    double now) const
{
    const double elapsed = now - m_stageStart;
    const double fraction = StageFraction(progress);
    const std::optional<std::size_t> current = PlannedIndex();
    if (!current) {
        // With nothing done there is no pace to project from, and the division below would be by
        // zero.
        if (progress.done == 0 || elapsed <= 0.0) {
            return std::nullopt;
        }
        // A quarter done in 30 seconds projects to 120 in all, so 90 are left.
        return elapsed / fraction - elapsed;
    }
    // The finished stages of the plan before this one are the last entries of the stage times.
    double knownSeconds = 0.0;
    double knownShare = 0.0;
    for (std::size_t i = 0; i < *current; ++i) {
        const auto timed =
            std::find_if(m_stageTimes.begin(), m_stageTimes.end(), [&](const SStageTime& time) {
                return time.label == StageLabel(m_plan[i].stage) && time.finished;
            });
        // A stage with no finished entry adds neither seconds nor share, so the pace rests only on
        // stages that were really timed.
        if (timed != m_stageTimes.end()) {
            knownSeconds += timed->seconds;
            knownShare += m_plan[i].share;
        }
    }
    double later = 0.0;
    for (std::size_t i = *current + 1; i < m_plan.size(); ++i) {
        later += m_plan[i].share;
    }
    const double share = m_plan[*current].share;
    if (progress.done > 0 && elapsed > 0.0) {
        // Say a finished stage of share 1 took 10 seconds, the current one of share 3 is half done
        // after 15, and share 1 is still to come. The current stage projects to 30 seconds, the
        // pace is (10 + 30) / (1 + 3) = 10 per share, and the time left is 30 - 15 + 10 = 25.
        const double stageSeconds = elapsed / fraction;
        const double perShare = (knownSeconds + stageSeconds) / (knownShare + share);
        return stageSeconds - elapsed + perShare * later;
    }
    // Nothing is done in this stage yet, so it borrows the pace of the finished ones. The maximum
    // keeps a stage that has already outrun its expected length from taking time off the later
    // stages.
    if (knownShare > 0.0) {
        const double perShare = knownSeconds / knownShare;
        return std::max(0.0, perShare * share - elapsed) + perShare * later;
    }
    return std::nullopt;
}

// A verbose run says how long each stage took, whether it ended or the run stopped in it.
void CProgressDisplay::SayStageTime(double now)
{
    // Update, StartStage and Finish may all come here for the same stage; m_stageTimeSaid lets the
    // line out only once.
    if (m_verbosity != EVerbosity::Verbose || !m_haveStage || m_stageTimeSaid) {
        return;
    }
    EndBarLine();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", now - m_stageStart);
    m_out << ConsoleText::kToolStageTimePrefix << m_label << (m_stageFinished ? "" : " (unfinished)")
          << ConsoleText::kToolStageTimeIn << seconds << "s\n"
          << std::flush;
    m_stageTimeSaid = true;
}

// Closes the current stage's entry in the stage times.
void CProgressDisplay::EndStageTime(double now)
{
    // An entry that Update has already marked finished is left alone, so the wait before the next
    // stage is not added to its time.
    if (m_haveStage && !m_stageTimes.empty() && !m_stageTimes.back().finished) {
        m_stageTimes.back().seconds = now - m_stageStart;
        m_stageTimes.back().finished = m_stageFinished;
    }
}

void CProgressDisplay::StartStage(DataCompiler::EOrthophotoStage stage, const char* label, double now)
{
    // Both calls read the old stage's label, start and finished flag, so they must come before the
    // fields are overwritten below.
    SayStageTime(now);
    EndStageTime(now);
    // The dots measure the whole run and carry on along one line from stage to stage, while a bar
    // needs a fresh line for each stage.
    if (m_style != EProgressStyle::Dots) {
        EndBarLine();
    }
    m_stageTimes.push_back(SStageTime{label, 0.0, false});
    m_haveStage = true;
    m_stage = stage;
    m_label = label;
    m_stageStart = now;
    // A plain line therefore waits a full interval after the stage starts; the cleared m_shownOnce
    // lets a bar appear at once.
    m_lastShown = now;
    m_shownOnce = false;
    m_stageFinished = false;
    m_stageTimeSaid = false;
}

std::string CProgressDisplay::Describe(const DataCompiler::SOrthophotoProgress& progress, double now) const
{
    std::ostringstream text;
    text << progress.done << " of " << progress.total << " (" << Percent(progress.done, progress.total)
         << "%)";
    if (progress.leftOut > 0) {
        text << ", " << progress.leftOut << (progress.leftOut == 1 ? " tile" : " tiles") << " left out";
    }
    const double elapsed = now - m_stageStart;
    const std::optional<std::size_t> planned = PlannedIndex();
    // Once the last planned stage is complete nothing follows it, so no time left is given there.
    // An earlier stage that is complete still gives the estimate for those after it.
    const bool lastPlanned = planned && *planned + 1 == m_plan.size();
    if (progress.done >= progress.total) {
        text << ", took " << FormatDuration(elapsed);
        const std::optional<double> left =
            planned && !lastPlanned ? RunTimeLeft(progress, now) : std::nullopt;
        if (left) {
            text << ", about " << FormatDuration(*left) << " left in all";
        }
    } else if (const std::optional<double> left = RunTimeLeft(progress, now)) {
        // Without a plan, 50 of 200 after 30 seconds reads "50 of 200 (25%), about 1m 30s left".
        text << ", about " << FormatDuration(*left) << (planned ? " left in all" : " left");
    }
    return text.str();
}

void CProgressDisplay::DrawBar(const DataCompiler::SOrthophotoProgress& progress, double now)
{
    // The filled part is cut down to whole cells: 12 of 48 fills 6 of the 24.
    const int filled = progress.total == 0 ? kBarWidth
                                           : static_cast<int>(static_cast<double>(kBarWidth) *
                                                              static_cast<double>(progress.done) /
                                                              static_cast<double>(progress.total));
    std::string line = std::string(m_label) + " [" + std::string(filled, '#') +
                       std::string(kBarWidth - filled, '-') + "] " + Describe(progress, now);
    // Blanks over what a longer earlier line left on the screen.
    const std::size_t length = line.size();
    if (length < m_barLength) {
        line += std::string(m_barLength - length, ' ');
    }
    // The length is kept without the blanks, since they have already wiped the old tail and the
    // next draw need only cover this text.
    m_barLength = length;
    m_out << '\r' << line << std::flush;
    m_barOpen = true;
}

// GDAL's ticks up to the run's fraction done: "0" first, then "." every 2.5% and the tens written
// out, " - done." at the end.
void CProgressDisplay::DrawDots(const DataCompiler::SOrthophotoProgress& progress)
{
    // The small addition keeps a tick that floating-point rounding left a hair below a whole
    // number.
    const int ticks = static_cast<int>(RunFraction(progress) * kDotTicks + 1e-9);
    // A negative count means the row has not been started, so the leading zero is written once for
    // the run.
    if (m_dotsShown < 0) {
        m_out << '0';
        m_dotsShown = 0;
        m_dotsOpen = true;
    }
    for (; m_dotsShown < ticks; ++m_dotsShown) {
        const int tick = m_dotsShown + 1;
        // Four ticks make ten percent, so tick 4 writes 10, tick 40 writes 100, and the three
        // between two numbers are dots.
        if (tick % 4 == 0) {
            m_out << tick / 4 * 10;
        } else {
            m_out << '.';
        }
        m_dotsOpen = true;
    }
    // Clearing m_dotsOpen keeps later calls from writing the ending again.
    if (m_dotsShown >= kDotTicks && m_dotsOpen) {
        m_out << " - done.\n";
        m_dotsOpen = false;
    }
    m_out << std::flush;
}

void CProgressDisplay::Update(const DataCompiler::SOrthophotoProgress& progress)
{
    Update(progress, StageLabel(progress.stage));
}

void CProgressDisplay::Update(const DataCompiler::SOrthophotoProgress& progress, const char* label)
{
    // A quiet run returns before any stage is started, so it records no stage times either.
    if (m_verbosity == EVerbosity::Quiet) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    const double now = m_clock();
    // A new label is a new stage even where the library's stage is the same.
    if (!m_haveStage || progress.stage != m_stage || std::string(label) != m_label) {
        StartStage(progress.stage, label, now);
    }
    const bool final = progress.done >= progress.total;
    // Once a stage is complete, further reports with the same stage and label are dropped, even
    // with a lower count, so its closing output is not repeated.
    if (m_stageFinished) {
        return;
    }
    if (final) {
        // The time is stored as soon as the count is full, so StageTimes has it without waiting
        // for the next stage. The list cannot be empty here, because StartStage adds an entry
        // whenever a stage begins.
        m_stageTimes.back() = SStageTime{m_label, now - m_stageStart, true};
    }
    if (m_style == EProgressStyle::Dots) {
        DrawDots(progress);
        m_stageFinished = final;
        return;
    }
    const bool terminal = m_style == EProgressStyle::Bar;
    const double interval = terminal ? kBarRedrawInterval : kPlainLineInterval;
    // The closing report is shown whatever the interval, so a stage shorter than the interval
    // still gets one plain line.
    const bool due = final || (terminal && !m_shownOnce) || now - m_lastShown >= interval;
    if (!due) {
        return;
    }
    if (terminal) {
        DrawBar(progress, now);
    } else {
        m_out << m_label << ": " << Describe(progress, now) << '\n' << std::flush;
    }
    m_lastShown = now;
    m_shownOnce = true;
    if (final) {
        // The flag must be set before SayStageTime, which would otherwise call the stage
        // unfinished.
        m_stageFinished = true;
        EndBarLine();
        SayStageTime(now);
    }
}

void CProgressDisplay::Finish()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const double now = m_clock();
    SayStageTime(now);
    EndStageTime(now);
    // Only the first call sets the end, so calling Finish again does not lengthen the run.
    if (!m_runEnd) {
        m_runEnd = now;
    }
    EndBarLine();
}

void CProgressDisplay::Notice(const std::string& text)
{
    // The lock is left to Message, since taking it here as well would deadlock. Message itself
    // ignores the verbosity, so its text comes out in a quiet run too.
    if (m_verbosity != EVerbosity::Quiet) {
        Message(text);
    }
}

void CProgressDisplay::Message(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    EndBarLine();
    // No line break is added, so the text has to bring its own or the next output follows on the
    // same line.
    m_out << text << std::flush;
}

void CProgressDisplay::EndBarLine()
{
    // A message in the middle of the dots goes on a line of its own; the dots go on after it.
    if (m_dotsOpen) {
        m_out << '\n' << std::flush;
        m_dotsOpen = false;
    }
    if (m_barOpen) {
        m_out << '\n' << std::flush;
        m_barOpen = false;
        // The cursor is now on an empty line, so the next bar has no older text to blank out.
        m_barLength = 0;
    }
}

}  // namespace Tool
