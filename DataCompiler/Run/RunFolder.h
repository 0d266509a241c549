#pragma once

// The run's temporary folder, OUTPUT/temp/: whose it is, and which run's files it holds. A folder a
// run made carries a marker and goes whole when the run is done; a temp/ that stood there before
// (the user's own) only receives the run's files, and only those are removed. Either way the
// folder records the plan of the one run whose tile images and parts it holds.
#include <cstddef>
#include <string>
#include <vector>

#include "DataCompiler/Run/RunPlan.h"
#include "DataCompiler/Run/TileIndexPart.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

enum class ETempFolderOwner {
    Run,    // made by a run and marked so
    Found,  // stood there before, not ours to remove
};

// Makes OUTPUT/temp/ (with OUTPUT) when missing, marked as a run's. The file-system error of
// FileSystem::MakeDirectory when it cannot be made.
ETempFolderOwner PrepareTemporaryFolder(const std::string& outputFolder);

// Whose OUTPUT/temp/ is; Found when it carries no marker.
ETempFolderOwner TemporaryFolderOwner(const std::string& outputFolder);

enum class EPlanClaim {
    Claimed,  // the folder held no run's plan and now holds this one
    Same,     // it already held this plan
    Other,    // it holds another run's plan, returned in `found`
};

// Records `plan` as the run of the temporary folder unless one is recorded. Several shards may
// claim at once: exactly one record is put in place, and every claimant reads the same one.
EPlanClaim ClaimRunPlan(const std::string& outputFolder, const RunOptions& plan, RunOptions& found);

// Records `run`, the settings of a run split across processes, with its `shape` as the plan of
// the temporary folder, replacing the settings of the same run saved before. Other, with the plan
// found, when the folder holds another run's.
EPlanClaim SaveRunSettings(const std::string& outputFolder, const RunOptions& shape,
                           const SOrthophotoPlan& run, RunOptions& found);

// The saved plan in a plan file; false when it holds none.
bool ReadPlanFile(const std::string& path, SSavedPlan& saved);

// The path of the temporary folder's plan.
std::string RunPlanFile(const std::string& outputFolder);

// The plan the temporary folder records; false when it records none.
bool ReadRunPlan(const std::string& outputFolder, RunOptions& plan);

// For a run that holds the folder alone: an earlier whole run's plan is replaced by `plan`, and the
// tile images it records (RecordRunTiles) are removed, so none of them is taken for this run's.
void ReplaceRunPlan(const std::string& outputFolder, const RunOptions& plan);

// A whole run that keeps its tile images records them with its plan.
void RecordRunTiles(const std::string& outputFolder, const RunOptions& plan, const TileIndex& index);

// The tile images of `index` that are tile rasters (the run's own format, under the PNG names)
// rewritten as PNG, for a run that keeps its temporary folder; one that cannot be rewritten is
// removed rather than left a raster under a PNG name. The paths of those removed.
std::vector<std::string> KeepTileImagesAsPng(const std::string& outputFolder, const TileIndex& index);

// Removes the block records (temp/blocks/): the run they were kept for is whole, or another
// run takes the folder.
void ForgetBlockRecords(const std::string& outputFolder);

// Removes what a run put into the temporary folder: the whole folder when a run made it, otherwise
// the tile images of `index`, the parts of `shards` shards and the plan, and nothing else.
void RemoveRunFiles(const std::string& outputFolder, const TileIndex& index, std::size_t shards);

}  // namespace DataCompiler
