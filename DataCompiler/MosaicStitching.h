#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <osg/BoundingBox>
#include <osg/Image>

#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/StitchingIo.h"

namespace DataCompiler {

class CRunRecorder;

// A block's pixel frame on the global grid: X0, Y0 (floor of the box's minimum / resolution)
// and Wp, Hp (ceil of its size / resolution).
struct BlockFrame {
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
};

// The block's pixel frame: bounds widened before the division, differences taken in 32-bit float.
// False when the box gives no frame that an image can hold: an empty or non-finite box, a size
// that is not positive or does not fit an int, or more bytes than an image can address.
bool ComputeBlockFrame(const osg::BoundingBox& box, double resolution, BlockFrame& frame);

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

// Every file put in place whole is recorded in `recorder`, and so are tile images that cannot be
// read into a block; an io that writes the mosaics records those itself.
void StitchMosaicBlocks(const TileIndex& index, const BlockTiles& blockTiles, const BlockBoxes& blockBoxes,
                        std::string outputFolder, double resolution, std::string imageExtension,
                        std::string srs, std::string srsOrigin, const ProgressFn& progress = {},
                        const MosaicSink* sink = nullptr, const StitchingIo* io = nullptr,
                        CRunRecorder* recorder = nullptr);

}  // namespace DataCompiler
