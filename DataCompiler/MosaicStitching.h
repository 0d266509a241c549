#pragma once

#include <cstddef>
#include <functional>
#include <osg/BoundingBox>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/PixelGrid.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/StitchingIo.h"

namespace DataCompiler {

class CRunRecorder;

// Optional consumer of every block's mosaics (extra deliverables such as GeoTIFFs). Each
// callback sees the mosaic right after its pass, on the stitching thread; it must not keep it.
struct MosaicSink {
    std::function<void(std::size_t block, const osg::Image& colour, const BlockFrame& frame,
                       const osg::BoundingBox& box)>
        colourMosaic;
    std::function<void(std::size_t block, const osg::Image& heights, const BlockFrame& frame,
                       const osg::BoundingBox& box)>
        heightMosaic;
};

// True when a height sample goes into a block's height file: `red`, `green` and `blue` are the
// pixel's channels times 255, `height` their decoded value. Heights beyond +-100000 and pixels of
// the background fill (127) or of the renders' clear colour (128) are dropped.
bool KeepHeightSample(float red, float green, float blue, float height);

// Receives a streamed block's mosaic band by band, the top band first; each band is an image of
// the mosaic's width whose row 0 is mosaic row `bottomRow`. Calls come from the stitching thread
// and must not keep the band.
class MosaicBandSink {
public:
    virtual ~MosaicBandSink() = default;
    virtual void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) = 0;
    // The band after the colour pass, and then after the height pass.
    virtual void ColourBand(const osg::Image& band, int bottomRow) = 0;
    virtual void HeightBand(const osg::Image& band, int bottomRow) = 0;
    // Every band of the block has been handed over.
    virtual void EndBlock() = 0;
};

// Mosaic rows per band of a streamed block of this width: a multiple of 512 (whole GeoTIFF tile
// strips) holding enough rows for every encoding worker. `chosen`, when positive, is taken instead.
int StreamBandRows(int width, int chosen = 0);

// True when blocks with this extension can be streamed: PNG, written by the library's own encoder
// (not when a host watches every image write through the registry's callback).
bool CanStreamBlocks(const std::string& imageExtension);

// One read of the streamed stitching: the rows `low` up to `high` of a tile image (counted from
// its bottom), and whether they are the last it reads of that image.
struct StreamedTileRead {
    std::string path;
    int low = 0;
    int high = 0;
    bool last = false;
};

// The reads of the streamed stitching in its order: per block and band the colour and then the
// height rows of every tile that reaches into that band, in stem order.
std::vector<StreamedTileRead> StreamedTileReadOrder(const TileIndex& index, const BlockTiles& blockTiles,
                                                    const BlockBoxes& blockBoxes,
                                                    const std::string& outputFolder, double resolution,
                                                    int bandRows = 0);

// The same files as StitchMosaicBlocks, with the same pixels and text, but each block assembled,
// encoded and written band by band: only one band, and of the tiles that reach into it the rows
// in the band, are in memory (io->readTileRows gives them when set; readTile is not used).
// Only for extensions that CanStreamBlocks takes. A tile image taller than its rectangle (which
// the rendering never writes) is cut at the rectangle's top.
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
