#pragma once

// Progress of an orthophoto run for the person watching: a redrawn bar with counts and the
// time left on a terminal, occasional plain lines or GDAL's row of dots in a log.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace Tool {

// How much a run says on stderr besides its errors: nothing (-q), progress and warnings, or
// those and what the run does (--verbose).
enum class EVerbosity { Quiet, Normal, Verbose };

// A bar redrawn in place (a terminal); a plain line per stage every few seconds (a log read
// later); or GDAL's one line "0...10...20...30...40...50...60...70...80...90...100 - done." over
// the whole run (a log of a program among GDAL's).
enum class EProgressStyle { Bar, Lines, Dots };

// The style for standard error: the bar on a terminal, otherwise the dots, or the stage lines for a
// verbose run.
EProgressStyle StandardErrorStyle(EVerbosity verbosity);

// A stage of a whole run and its share of the run's time.
struct SStageShare {
    DataCompiler::EOrthophotoStage stage;
    double share;
};

// How long a stage took: from its first report to the next stage's or the end of the run.
struct SStageTime {
    std::string label;
    double seconds = 0.0;
    bool finished = false;
};

class CProgressDisplay {
public:
    // Seconds from any fixed point; the steady clock unless a test supplies its own.
    using Clock = std::function<double()>;

    // Plain lines come at most this often, besides each stage's final count.
    static constexpr double kPlainLineInterval = 5.0;
    // A terminal bar is redrawn at most this often, besides each stage's final count.
    static constexpr double kBarRedrawInterval = 0.1;

    // The bar on a terminal, the stage lines elsewhere.
    CProgressDisplay(std::ostream& out, bool terminal, Clock clock = {},
                     EVerbosity verbosity = EVerbosity::Normal);
    CProgressDisplay(std::ostream& out, EProgressStyle style, Clock clock, EVerbosity verbosity);

    // The run to come has these stages, in this order: the time left is then the whole run's,
    // the stages still to come estimated from the pace so far and their shares, and the dots
    // count the whole run. Without a plan the time left is the current stage's.
    void PlanRun(std::vector<SStageShare> stages);

    void Update(const DataCompiler::SOrthophotoProgress& progress);
    // The same, for work the tool follows from outside the library (such as jobs on a cluster),
    // shown under `label` in place of the stage's own.
    void Update(const DataCompiler::SOrthophotoProgress& progress, const char* label);

    // Ends a bar line that its stage left unfinished.
    void Finish();

    // Seconds from the display's construction to Finish (or to now, before it).
    double RunSeconds() const;
    // Every stage shown so far, in order, with its time.
    std::vector<SStageTime> StageTimes() const;

    // Writes a message of its own (with its line end) on a fresh line, from any thread.
    void Message(const std::string& text);

    // The same for a warning or a notice, which a quiet run keeps to itself.
    void Notice(const std::string& text);

private:
    void EndBarLine();
    void SayStageTime(double now);
    void StartStage(DataCompiler::EOrthophotoStage stage, const char* label, double now);
    std::string Describe(const DataCompiler::SOrthophotoProgress& progress, double now) const;
    void DrawBar(const DataCompiler::SOrthophotoProgress& progress, double now);
    void DrawDots(const DataCompiler::SOrthophotoProgress& progress);
    void EndStageTime(double now);
    std::optional<std::size_t> PlannedIndex() const;
    double RunFraction(const DataCompiler::SOrthophotoProgress& progress) const;
    std::optional<double> RunTimeLeft(const DataCompiler::SOrthophotoProgress& progress, double now) const;

    // Progress, messages and the end of the bar may come from different threads.
    mutable std::mutex m_mutex;
    std::ostream& m_out;
    EProgressStyle m_style;
    Clock m_clock;
    EVerbosity m_verbosity;
    double m_runStart = 0.0;
    std::optional<double> m_runEnd;
    std::vector<SStageShare> m_plan;
    // The time of each stage shown, the current one's once it ends.
    std::vector<SStageTime> m_stageTimes;
    int m_dotsShown = -1;  // ticks of 2.5% written on the dots line; -1 before the "0"
    bool m_dotsOpen = false;
    bool m_haveStage = false;
    DataCompiler::EOrthophotoStage m_stage = DataCompiler::EOrthophotoStage::CollectLeaves;
    const char* m_label = nullptr;
    double m_stageStart = 0.0;
    double m_lastShown = 0.0;
    bool m_shownOnce = false;
    bool m_stageFinished = false;
    bool m_stageTimeSaid = false;
    bool m_barOpen = false;
    std::size_t m_barLength = 0;
};

// "tiles inspected", "groups rendered", "blocks stitched", "GeoTIFFs finished".
const char* StageLabel(DataCompiler::EOrthophotoStage stage);

// A duration for people: "42s", "3m 05s", "2h 07m".
std::string FormatDuration(double seconds);

// True when standard error goes to a terminal.
bool StandardErrorIsTerminal();

}  // namespace Tool
