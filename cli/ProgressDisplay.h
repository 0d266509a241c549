#pragma once

// Progress of an orthophoto run for the person watching: a redrawn bar with counts and the
// time left on a terminal, occasional plain lines in a log.
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "DataCompiler/DataCompiler.h"

namespace Tool {

// How much a run says on stderr besides its errors: nothing (-q), progress and warnings, or
// those and what the run does (--verbose).
enum class EVerbosity { Quiet, Normal, Verbose };

class CProgressDisplay {
public:
    // Seconds from any fixed point; the steady clock unless a test supplies its own.
    using Clock = std::function<double()>;

    // Plain lines come at most this often, besides each stage's final count.
    static constexpr double kPlainLineInterval = 5.0;
    // A terminal bar is redrawn at most this often, besides each stage's final count.
    static constexpr double kBarRedrawInterval = 0.1;

    CProgressDisplay(std::ostream& out, bool terminal, Clock clock = {},
                     EVerbosity verbosity = EVerbosity::Normal);

    void Update(const DataCompiler::SOrthophotoProgress& progress);
    // The same, for work the tool follows from outside the library (such as jobs on a cluster),
    // shown under `label` in place of the stage's own.
    void Update(const DataCompiler::SOrthophotoProgress& progress, const char* label);

    // Ends a bar line that its stage left unfinished.
    void Finish();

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

    // Progress, messages and the end of the bar may come from different threads.
    std::mutex m_mutex;
    std::ostream& m_out;
    bool m_terminal;
    Clock m_clock;
    EVerbosity m_verbosity;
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
