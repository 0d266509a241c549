#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Stitching/MosaicStitching.h"

namespace DataCompiler {

// How the pipelined stitching spreads its work.
struct StitchPipeline {
    // Threads decoding tile images ahead of the copy.
    std::size_t decoders = 1;
    // Tile images decoded and waiting, at most; for streamed blocks, reads of a tile image's rows
    // in one band (each no larger than the tile's image).
    std::size_t tilesAhead = 1;
    // Fewer when the largest tile of the index is big: no more tiles ahead than this many bytes
    // of RGBA pixels of the largest one hold (but at least one).
    std::size_t bytesAhead = 0;
    // How PNG mosaics are compressed.
    EPngCompression pngCompression = EPngCompression::Balanced;
    // Rows per band of a streamed block; 0 leaves it to StreamBandRows.
    int bandRows = 0;
    // Bytes of RGBA a band left to StreamBandRows may hold; 0 sets no bound.
    std::int64_t bandBytes = 0;
};

StitchPipeline DefaultStitchPipeline();

// The fast schedule of the stitching loop over blocks `first` up to `end`: tile rows are decoded on
// worker threads ahead of the loop, in the order it reads them; `banded` cuts the blocks into bands
// (for sinks that take them so), otherwise each block is one band.
std::vector<SBlockRecord> StitchBlockRangePipelined(
    const SStitchBlocks& blocks, std::size_t first, std::size_t end, bool banded,
    const StitchPipeline& pipeline, const std::vector<MosaicBandSink*>& sinks,
    const ProgressFn& progress = {}, CRunRecorder* recorder = nullptr,
    const std::function<void(const SBlockRecord&)>& blockDone = {});

// Writes the same files with the same pixels and text as StitchMosaicBlocks, with the same
// progress reports from the caller's thread. Tile images are decoded on worker threads in the
// order the stitching reads them. PNG blocks are streamed (StitchMosaicBlocksStreamed, the band
// sink seeing every band, each tile image decoded by the rows of the band at hand); other formats are
// assembled whole, the sink seeing every mosaic, and each colour mosaic is encoded on a worker while the
// stitching goes on with a copy: at most two mosaics are in memory.
void StitchMosaicBlocksPipelined(const TileIndex& index, const BlockTiles& blockTiles,
                                 const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                 std::string imageExtension, std::string srs, std::string srsOrigin,
                                 const ProgressFn& progress = {}, const MosaicSink* sink = nullptr,
                                 const StitchPipeline& pipeline = DefaultStitchPipeline(),
                                 CRunRecorder* recorder = nullptr, MosaicBandSink* bandSink = nullptr);

}  // namespace DataCompiler
