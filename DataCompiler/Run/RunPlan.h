#pragma once

// What one run is, settled before it starts: its options checked once, the dataset's tiles it
// works on, the layout's block frames once they are known, where its warnings go and whether it
// has been asked to stop. Every entry point builds one and the stages read it; saved as JSON in
// OUTPUT/temp/, it tells a shard or a stitch whether the files there belong to the same run.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/Progress.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Run/TileIndexPart.h"
#include "DataCompiler/Stitching/MosaicLayout.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

// Where one run's warnings go: the host's coded callback and its plain one, both when both are set.
// Calls never overlap, wherever they come from (the scene reader warns from worker threads).
class CRunDiagnostics {
public:
    explicit CRunDiagnostics(const SOrthophotoOptions& options);

    void Warn(EWarningCode code, const std::string& text) const;
    // A plain warning function for a stage whose every line is of one kind; empty when nobody listens.
    WarningFn WarningsOf(EWarningCode code) const;
    bool Listened() const;

private:
    std::function<void(const SOrthophotoWarning&)> m_coded;
    std::function<void(const std::string&)> m_plain;
    mutable std::recursive_mutex m_lock;
};

// Thrown out of a stage, through a progress report on the caller's thread, when the host asked
// the run to stop; the entry point catches it and reports the run as stopped.
struct SRunStopped {};

// The block frames of the layout, computed once: the frame of block n when it has one that an
// image can hold written band by band, and whether it also fits one image whole in memory.
struct SPlannedBlock {
    osg::BoundingBox box;
    bool framed = false;
    bool fitsWhole = false;
    BlockFrame frame;
};

struct SRunPlan {
    std::string dataFolder;    // prefix, ending with a separator
    std::string outputFolder;  // prefix, ending with a separator
    double resolution = 0.0;
    unsigned int maxImageSize = 0;
    std::string imageExtension;
    bool removeTemporary = false;
    // 0 for a whole run; otherwise the number of shards the run is split into.
    std::size_t shards = 0;
    // Its thread limit (options->threads) bounds the run; the pool the stages share belongs to the
    // process running it, held for the run's length by the entry point.
    const SOrthophotoOptions* options = nullptr;
    // The frame of options->view, which the tile pass renders in and the layout lays out in.
    ViewFrame frame;
    // The plain entry point prints its progress lines; the extended ones print nothing.
    bool printsProgressLines = false;
    // TileListDigest of the dataset's tile folders, taken once the run may start.
    std::string tileList;
    std::vector<SPlannedBlock> blocks;
    // Oblique views: the height (local) of the plane the blocks are placed on, the view's own when
    // it has one, else settled once the leaf groups are known.
    double referenceHeight = 0.0;
    std::shared_ptr<CRunDiagnostics> diagnostics;
    // Set when the host asked to stop; a stage stops at its next group or block.
    std::shared_ptr<std::atomic<bool>> stopRequested;

    std::uint64_t TileMemoryBudget() const;
    // The options that shape the tile images and the index, which every part of one run shares.
    // The budget as asked for (0 for the default): the default follows the machine, and the shards
    // of one run may render on machines of different memory.
    RunOptions Shape() const;
    // The caller's progress, with the count of tiles left out so far taken from `leftOut`, and the
    // host's answer whether to go on; see SRunStopped.
    ProgressFn Progress(std::function<std::size_t()> leftOut) const;
    // Throws SRunStopped when a stop was asked for.
    void StopIfAsked() const;
};

// A run's plan from an entry point's arguments; folders given without a closing separator get one.
SRunPlan MakeRunPlan(std::string dataFolder, std::string outputFolder, double resolution,
                     unsigned int maxImageSize, std::string imageExtension, bool removeTemporary,
                     std::size_t shards, const SOrthophotoOptions& options);

// Why the plan's options cannot make a run (the first rule broken, in one line), or empty.
// Rules: a positive finite resolution; an oblique view's tilt within the allowed range and its
// reference height, when set, finite; an oblique view split into shards with a reference height of
// its own (no process of such a run sees every group).
std::string PlanProblem(const SRunPlan& plan);

// The frames of `blockBoxes` at the plan's resolution, into plan.blocks.
void PlanBlockFrames(SRunPlan& plan, const BlockBoxes& blockBoxes);

// The saved form of a plan in the temporary folder: the run's shape, and the tile images a whole
// run keeps when it kept them.
struct SSavedPlan {
    RunOptions shape;
    TileIndex keptTiles;
    // A run split across processes: the settings each of them runs with.
    std::optional<SOrthophotoPlan> run;
};

std::string SavedPlanText(const SSavedPlan& saved);
// False when the text is not a saved plan (not JSON, the wrong kind, a field missing or of the
// wrong type, as a file cut short would be).
bool ParseSavedPlan(const std::string& text, SSavedPlan& saved);

}  // namespace DataCompiler
