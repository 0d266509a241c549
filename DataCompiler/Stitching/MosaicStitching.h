#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <osg/BoundingBox>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/Progress.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Outputs/BlockSink.h"
#include "DataCompiler/Outputs/HeightSamples.h"
#include "DataCompiler/Stitching/MosaicLayout.h"
#include "DataCompiler/Stitching/StitchingIo.h"

namespace DataCompiler {

class CRunRecorder;

// The blocks of one map, as the stitching takes them.
struct SStitchBlocks {
    const TileIndex& index;
    const BlockTiles& blockTiles;
    const BlockBoxes& blockBoxes;
    std::string outputFolder;  // prefix, ending with a separator
    double resolution = 0.0;
    // Names the block images in what the loop records.
    std::string imageExtension;
    // Oblique views: where tile images overlap, the drawn pixel of the higher surface (nearer the
    // camera) wins, in the height and the colour mosaic alike, whatever the tiles' order. Each
    // band's height tiles are then read before its colour tiles.
    bool mergeByHeight = false;

    std::size_t Count() const { return std::min(blockBoxes.size(), blockTiles.size()); }
};

// How the stitching loop cuts blocks into bands and gets its tile rows.
struct SStitchSchedule {
    // False: every block is one band, a whole mosaic in memory, each tile image laid whole (the
    // straightforward schedule, and the one for images written whole). True: bands of bandRows
    // (StreamBandRows when 0), only a band and the tiles' rows in it in memory.
    bool banded = false;
    int bandRows = 0;
    // Bytes of RGBA a band of StreamBandRows may hold; 0 sets no bound.
    std::int64_t bandBytes = 0;
    // The rows `low` up to `high` of a tile image, asked for in StreamedTileReadOrder's order, as a
    // CTileRowReader of the file gives them; empty: the loop reads them itself.
    std::function<TileRows(const std::string& path, int low, int high)> readTileRows;
};

// Mosaic rows per band of a streamed block of this width: a multiple of 512 (whole GeoTIFF tile
// strips) holding enough rows for every encoding worker. `chosen`, when positive, is taken instead.
int StreamBandRows(int width, int chosen = 0);
// The same, with no more strips than fit in `bandBytes` (at least one) when it is positive.
int StreamBandRows(int width, int chosen, std::int64_t bandBytes);

// True when blocks with this extension can be streamed: PNG, written by the library's own encoder
// (not when a host watches every image write through the registry's callback).
bool CanStreamBlocks(const std::string& imageExtension);

// One read of the stitching: the rows `low` up to `high` of a tile image (counted from its bottom),
// and whether they are the last it reads of that image.
struct StreamedTileRead {
    std::string path;
    int low = 0;
    int high = 0;
    bool last = false;
};

// The reads of the stitching loop over blocks `first` up to `end`, in its order: per block and band
// the colour and then the height rows of every tile that reaches into that band, in stem order.
// A block of one band reads every tile image of its stems whole; a block merged by height reads
// the height rows before the colour rows of each band.
std::vector<StreamedTileRead> StitchReadOrder(const SStitchBlocks& blocks, std::size_t first, std::size_t end,
                                              const SStitchSchedule& schedule);
// The same for every block, stitched in bands of `bandRows`.
std::vector<StreamedTileRead> StreamedTileReadOrder(const TileIndex& index, const BlockTiles& blockTiles,
                                                    const BlockBoxes& blockBoxes,
                                                    const std::string& outputFolder, double resolution,
                                                    int bandRows = 0);

// The one stitching loop: blocks `first` up to `end`, each assembled band by band from its tile
// images (a later stem wins wherever tiles overlap and both drew) and every band handed to every
// sink in order, first after the colour pass and then after the height pass. Gives one record per
// block of the range; `blockDone`, when set, gets each as soon as its sinks have settled it.
// Progress counts the range's blocks.
std::vector<SBlockRecord> StitchBlockRange(const SStitchBlocks& blocks, std::size_t first, std::size_t end,
                                           const SStitchSchedule& schedule,
                                           const std::vector<MosaicBandSink*>& sinks,
                                           const ProgressFn& progress = {}, CRunRecorder* recorder = nullptr,
                                           const std::function<void(const SBlockRecord&)>& blockDone = {});

// Tells the recorder of the first two tiles of any of the blocks that overlap.
void WarnOfOverlappingTiles(const TileIndex& index, const BlockTiles& blockTiles, CRunRecorder* recorder);

// The same files as StitchMosaicBlocks, with the same pixels and text, but each block assembled,
// encoded and written band by band: only one band, and of the tiles that reach into it the rows
// in the band, are in memory (io->readTileRows gives them when set; readTile is not used).
// Only for extensions that CanStreamBlocks takes. A tile image taller than its rectangle (which
// the rendering never writes) is cut at the rectangle's top in a block of more than one band.
void StitchMosaicBlocksStreamed(const TileIndex& index, const BlockTiles& blockTiles,
                                const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                std::string imageExtension, std::string srs, std::string srsOrigin,
                                EPngCompression compression, const ProgressFn& progress = {},
                                MosaicBandSink* sink = nullptr, const StitchingIo* io = nullptr,
                                int bandRows = 0, CRunRecorder* recorder = nullptr);

// Every file put in place whole is recorded in `recorder`, and so are tile images that cannot be
// read into a block; an io that writes the mosaics records those itself.
void StitchMosaicBlocks(const TileIndex& index, const BlockTiles& blockTiles, const BlockBoxes& blockBoxes,
                        std::string outputFolder, double resolution, std::string imageExtension,
                        std::string srs, std::string srsOrigin, const ProgressFn& progress = {},
                        const MosaicSink* sink = nullptr, const StitchingIo* io = nullptr,
                        CRunRecorder* recorder = nullptr);

}  // namespace DataCompiler
