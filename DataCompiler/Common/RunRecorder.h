#pragma once

// Collects what an orthophoto run did, for its report: the tiles left out and why, the files
// skipped, and every output put in place or not. One recorder serves one run; the stages get a
// pointer to it (null when nobody keeps a report) and may call it from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

class CRunRecorder {
public:
    using WarningFn = std::function<void(const std::string&)>;

    // Tiles left out and tile images that cannot be read are warned about through `warning`;
    // the warnings wait until DeliverWarnings, so they reach it on the thread that calls that
    // (the caller's), whichever thread recorded them.
    explicit CRunRecorder(WarningFn warning = {});

    void DeliverWarnings();

    void TileLeftOut(const std::string& tile, ETileSkip reason, const std::string& detail, bool warn = true);
    // A file the run read and could not use as it should (a leaf file its tile is drawn without);
    // it makes the map partial. Warned of by the caller, which knows the tile.
    void FileSkipped(const std::string& path, const std::string& reason);
    void Warning(const std::string& message);
    void TileRendered();
    // Scene memory held at once by the tiles loaded side by side; the report keeps the most.
    void SceneMemoryHeld(std::uint64_t bytes);
    std::size_t TilesLeftOut() const;

    // An output file put in place whole in this run; an output never recorded here counts as
    // not written. Gives `written` back, recording only when it is true.
    bool Output(const std::string& path, bool written = true);
    bool WasWritten(const std::string& path) const;
    // Why an output will not be or was not written, when a stage knows; FailureOf gives it back
    // (empty when nobody said).
    void NoteFailure(const std::string& path, const std::string& reason);
    std::string FailureOf(const std::string& path) const;
    // An output written whole that misses part of its content: a tile image it should hold
    // could not be read.
    void OutputPartial(const std::string& path, const std::string& missingTileImage);
    void OutputFailed(const std::string& path, const std::string& reason);
    // A block the stitching could not make at all; its files are then reported with `reason`.
    void BlockLeftOut(std::size_t block, const std::string& reason);
    // Why the block's files were not written: its reason above, or empty.
    std::string BlockFailure(std::size_t block) const;
    void BlockWritten(std::size_t block, std::vector<std::string> files);
    void BlockWrittenInPart(std::size_t block, std::vector<std::string> files);
    // How many pixels of the block's colour mosaic a tile drew (SWrittenBlock::drawnPixels).
    void BlockDrawn(std::size_t block, std::uint64_t pixels);
    // Two tiles whose images overlap, `earlier` before `later` in stem order; warned about once a run.
    void TilesOverlap(const std::string& earlier, const std::string& later);

    // The report so far; the recorder keeps no copy.
    SOrthophotoReport TakeReport();

private:
    void Warn(const std::string& message);

    mutable std::mutex m_mutex;
    WarningFn m_warning;
    SOrthophotoReport m_report;
    std::set<std::string> m_written;
    std::set<std::string> m_partial;
    std::map<std::size_t, std::string> m_blockFailures;
    std::map<std::size_t, std::uint64_t> m_drawnPixels;
    bool m_overlapTold = false;
    std::map<std::string, std::string> m_failures;
    std::vector<std::string> m_pendingWarnings;
};

}  // namespace DataCompiler
