#pragma once

// What the stitching hands out per block: every deliverable (the block image, its height samples,
// world file and sidecars, the GeoTIFFs) is one sink fed by the one stitching loop, so a new
// deliverable is a new sink and no change to the loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <osg/BoundingBox>
#include <osg/Image>
#include <string>
#include <utility>
#include <vector>

#include "DataCompiler/Common/PixelGrid.h"

namespace DataCompiler {

// What became of one block: kept by the loop and its sinks, read by the finishing step that
// writes report.txt and the virtual mosaics, and saved beside a slice's blocks so that a later
// process can finish the map.
struct SBlockRecord {
    std::size_t block = 0;
    osg::BoundingBox box;
    // The block had a frame and its mosaic could be assembled: it has a report section.
    bool laidOut = false;
    // Every band reached every sink.
    bool complete = false;
    std::uint64_t drawnPixels = 0;
    // The block's files (names inside the output folder) that this run put in place whole.
    std::vector<std::string> written;
    // Outputs (names inside the output folder) that miss a tile image that could not be read, and
    // that image's path, once per output and image.
    std::vector<std::pair<std::string, std::string>> partial;
};

// Receives a block's mosaic band by band, the top band first; each band is an image of the
// mosaic's width whose row 0 is mosaic row `bottomRow`. A block stitched whole is one band. Calls
// come from the stitching thread and must not keep the band.
class MosaicBandSink {
public:
    virtual ~MosaicBandSink() = default;
    virtual void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) = 0;
    // The band after the colour pass, and then after the height pass.
    virtual void ColourBand(const osg::Image& band, int bottomRow) = 0;
    virtual void HeightBand(const osg::Image& band, int bottomRow) = 0;
    // The block stops short of its last band (no memory for a band): nothing of it is put in place.
    virtual void AbandonBlock() {}
    // Every band of the block has been handed over.
    virtual void EndBlock() = 0;
    // Adds what the sink put in place for the block just ended. It may still be writing then;
    // what it adds must be settled once the next block's EndBlock, or Drain, has returned.
    virtual void RecordBlock(SBlockRecord& record) { (void)record; }
    // Every write started so far is finished.
    virtual void Drain() {}
};

// Whole-mosaic callbacks, for callers that want each block's colour and height mosaics in one
// piece; the stitching assembles the bands for them. Each callback sees the mosaic right after
// its pass, on the stitching thread; it must not keep it.
struct MosaicSink {
    std::function<void(std::size_t block, const osg::Image& colour, const BlockFrame& frame,
                       const osg::BoundingBox& box)>
        colourMosaic;
    std::function<void(std::size_t block, const osg::Image& heights, const BlockFrame& frame,
                       const osg::BoundingBox& box)>
        heightMosaic;
};

}  // namespace DataCompiler
