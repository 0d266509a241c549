/*
 * Gathers what happens during a run into one report and queues warnings until DeliverWarnings
 * hands them to the listener. Shared state is read and changed under one mutex, so several threads
 * may record at once. That mutex is not recursive and Warn takes it too, so a method that both
 * records and warns must close its own lock scope first. TakeReport moves the report out and
 * therefore belongs after the last record.
 */
#include "DataCompiler/Common/RunRecorder.h"

#include <algorithm>
#include <utility>

#include "DataCompiler/CompilerText.h"

namespace DataCompiler {

CRunRecorder::CRunRecorder(WarningFn warning) : m_warning(std::move(warning)) {}

void CRunRecorder::Warn(const std::string& message)
{
    // With no listener nothing is queued, so DeliverWarnings never reaches the call of an empty
    // std::function, which would throw.
    if (m_warning) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingWarnings.push_back(message);
    }
}

void CRunRecorder::DeliverWarnings()
{
    // The swap empties the queue under the lock and the listener runs outside it, so a listener
    // may itself call the recorder. Warnings queued meanwhile wait for the next delivery.
    std::vector<std::string> warnings;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        warnings.swap(m_pendingWarnings);
    }
    for (const std::string& warning : warnings) {
        m_warning(warning);
    }
}

void CRunRecorder::TileLeftOut(const std::string& tile, ETileSkip reason, const std::string& detail,
                               bool warn)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_report.skippedTiles.push_back(SSkippedTile{tile, reason, detail});
    }
    if (warn) {
        Warn(detail);
    }
}

void CRunRecorder::FileSkipped(const std::string& path, const std::string& reason)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_report.skippedFiles.push_back(SFileProblem{path, reason});
}

void CRunRecorder::Warning(const std::string& message) { Warn(message); }

void CRunRecorder::TileRendered()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_report.tilesRendered;
}

void CRunRecorder::SceneMemoryHeld(std::uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_report.peakSceneBytes = std::max(m_report.peakSceneBytes, bytes);
}

std::size_t CRunRecorder::TilesLeftOut() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_report.skippedTiles.size();
}

bool CRunRecorder::Output(const std::string& path, bool written)
{
    // A false result stores nothing and does not erase an earlier success for the same path; the
    // flag is handed back so a caller can wrap a write in this call.
    if (written) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_written.insert(path);
    }
    return written;
}

bool CRunRecorder::WasWritten(const std::string& path) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_written.count(path) != 0;
}

void CRunRecorder::NoteFailure(const std::string& path, const std::string& reason)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A later reason for the same path replaces the earlier one. These reasons stay out of the
    // report and are read back through FailureOf, where an empty string stands for none.
    m_failures[path] = reason;
}

std::string CRunRecorder::FailureOf(const std::string& path) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_failures.find(path);
    return found == m_failures.end() ? std::string() : found->second;
}

void CRunRecorder::OutputPartial(const std::string& path, const std::string& missingTileImage)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_report.skippedFiles.push_back(SFileProblem{missingTileImage, ConsoleText::kTileImageUnreadable});
        // One entry per output however many of its tile images are missing.
        if (m_partial.insert(path).second) {
            m_report.failedOutputs.push_back(
                SFileProblem{path, ConsoleText::kOutputPartial + missingTileImage});
        }
    }
    Warn(ConsoleText::kTileImageUnreadable + (": " + missingTileImage));
}

void CRunRecorder::OutputFailed(const std::string& path, const std::string& reason)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_report.failedOutputs.push_back(SFileProblem{path, reason});
}

void CRunRecorder::BlockLeftOut(std::size_t block, const std::string& reason)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_blockFailures[block] = reason;
}

std::string CRunRecorder::BlockFailure(std::size_t block) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_blockFailures.find(block);
    return found == m_blockFailures.end() ? std::string() : found->second;
}

void CRunRecorder::BlockWritten(std::size_t block, std::vector<std::string> files)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The pixel count is looked up now, so BlockDrawn must come before this call; otherwise the
    // block is reported with 0.
    const auto drawn = m_drawnPixels.find(block);
    SWrittenBlock written;
    written.number = block;
    written.files = std::move(files);
    written.drawnPixels = drawn == m_drawnPixels.end() ? 0 : drawn->second;
    m_report.blocks.push_back(std::move(written));
}

void CRunRecorder::BlockDrawn(std::size_t block, std::uint64_t pixels)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_drawnPixels[block] = pixels;
}

void CRunRecorder::TilesOverlap(const std::string& earlier, const std::string& later)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Test and set share one lock, so of two threads arriving together only one goes on to
        // warn, and later pairs stay silent.
        if (m_overlapTold) {
            return;
        }
        m_overlapTold = true;
    }
    Warn(ConsoleText::kTilesOverlap + earlier + " and " + later);
}

void CRunRecorder::BlockWrittenInPart(std::size_t block, std::vector<std::string> files)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    SWrittenBlock written;
    written.number = block;
    written.files = std::move(files);
    m_report.partialBlocks.push_back(std::move(written));
}

SOrthophotoReport CRunRecorder::TakeReport()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_report);
}

}  // namespace DataCompiler
