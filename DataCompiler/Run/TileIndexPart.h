#pragma once

// The saved state between the stages of a run split across machines: each shard's part of the
// tile index, with the options it was made with, what it left out, and whether it is finished.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

// The options that shape the tile images and the index; every part of one run has the same.
struct RunOptions {
    std::string dataset;   // the dataset folder, absolute and normalised
    std::string tileList;  // TileListDigest of the dataset's tile folders
    double resolution = 0.0;
    unsigned int maxImageSize = 0;
    std::string imageExtension;
    std::uint64_t tileMemoryBudget = 0;  // as asked for; 0 for the machine's default
    std::size_t shards = 1;              // 0 for a whole run, which is not split
    // Where the tiles are seen from; a vertical view's tilt and reference height are not looked at.
    SOrthophotoView view;
};

// Whether two views render the same tiles and place them the same way: the same direction and,
// for an oblique one, the same tilt and reference height.
bool SameView(const SOrthophotoView& a, const SOrthophotoView& b);

bool operator==(const RunOptions& a, const RunOptions& b);

// What sets `found` apart from `wanted`, field by field ("dataset /a (this run /b); ..."), or
// empty when they are the same run.
std::string DescribeDifferences(const RunOptions& found, const RunOptions& wanted);

// A digest of the tile folder names of a dataset's tiles folder, whatever order they are listed
// in: two datasets with other tiles get other digests.
std::string TileListDigest(const std::string& tilesFolder);

// The dataset folder as parts record it: the same folder gives the same text from any working
// folder.
std::string NormalisedDataset(const std::string& dataFolder);

struct TileIndexPart {
    RunOptions options;
    std::size_t shard = 0;
    std::size_t groups = 0;
    std::size_t tilesRendered = 0;
    TileIndex index;
    std::vector<SSkippedTile> skippedTiles;
    std::vector<SFileProblem> failedOutputs;  // tile images not written
    std::vector<SFileProblem> skippedFiles;   // leaf files its tiles are drawn without
    bool finished = false;
};

// Writes the part whole, through its partial name (CWholeTextFile). False when it could not be put
// in place.
bool WriteTileIndexPart(const TileIndexPart& part, const std::string& path);

// Reads a part. False, with the reason, when it is missing or not a part; a part cut short reads
// as not finished.
bool ReadTileIndexPart(const std::string& path, TileIndexPart& part, std::string& problem);

}  // namespace DataCompiler
