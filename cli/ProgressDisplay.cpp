#include "ProgressDisplay.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "Platform/ConsoleText.h"

namespace Tool {
namespace {

constexpr int kBarWidth = 24;

double SteadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int Percent(std::size_t done, std::size_t total)
{
    return total == 0 ? 100
                      : static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

const char* StageLabel(DataCompiler::EOrthophotoStage stage)
{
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

CProgressDisplay::CProgressDisplay(std::ostream& out, bool terminal, Clock clock, EVerbosity verbosity)
    : m_out(out),
      m_terminal(terminal),
      m_clock(clock ? std::move(clock) : Clock(SteadySeconds)),
      m_verbosity(verbosity)
{
}

// A verbose run says how long each stage took, whether it ended or the run stopped in it.
void CProgressDisplay::SayStageTime(double now)
{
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

void CProgressDisplay::StartStage(DataCompiler::EOrthophotoStage stage, const char* label, double now)
{
    SayStageTime(now);
    EndBarLine();
    m_haveStage = true;
    m_stage = stage;
    m_label = label;
    m_stageStart = now;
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
    if (progress.done >= progress.total) {
        text << ", took " << FormatDuration(elapsed);
    } else if (progress.done > 0 && elapsed > 0.0) {
        // The stage's average pace so far, applied to the units still to do.
        const double left = elapsed / static_cast<double>(progress.done) *
                            static_cast<double>(progress.total - progress.done);
        text << ", about " << FormatDuration(left) << " left";
    }
    return text.str();
}

void CProgressDisplay::DrawBar(const DataCompiler::SOrthophotoProgress& progress, double now)
{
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
    m_barLength = length;
    m_out << '\r' << line << std::flush;
    m_barOpen = true;
}

void CProgressDisplay::Update(const DataCompiler::SOrthophotoProgress& progress)
{
    Update(progress, StageLabel(progress.stage));
}

void CProgressDisplay::Update(const DataCompiler::SOrthophotoProgress& progress, const char* label)
{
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
    if (m_stageFinished) {
        return;
    }
    const double interval = m_terminal ? kBarRedrawInterval : kPlainLineInterval;
    const bool due = final || (m_terminal && !m_shownOnce) || now - m_lastShown >= interval;
    if (!due) {
        return;
    }
    if (m_terminal) {
        DrawBar(progress, now);
    } else {
        m_out << m_label << ": " << Describe(progress, now) << '\n' << std::flush;
    }
    m_lastShown = now;
    m_shownOnce = true;
    if (final) {
        m_stageFinished = true;
        EndBarLine();
        SayStageTime(now);
    }
}

void CProgressDisplay::Finish()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    SayStageTime(m_clock());
    EndBarLine();
}

void CProgressDisplay::Notice(const std::string& text)
{
    if (m_verbosity != EVerbosity::Quiet) {
        Message(text);
    }
}

void CProgressDisplay::Message(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    EndBarLine();
    m_out << text << std::flush;
}

void CProgressDisplay::EndBarLine()
{
    if (m_barOpen) {
        m_out << '\n' << std::flush;
        m_barOpen = false;
        m_barLength = 0;
    }
}

}  // namespace Tool
