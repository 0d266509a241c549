#pragma once

#include <functional>
#include <osg/Image>
#include <string>

#include "DataCompiler/Stitching/TileRowReader.h"

namespace DataCompiler {

// How the stitching reads tile images and writes colour mosaics, when the caller wants it done
// otherwise than by reading and writing each file on the stitching thread. Either may be empty.
struct StitchingIo {
    // The tile image of `path` (as the registry's reader decodes it), or null.
    std::function<osg::ref_ptr<osg::Image>(const std::string& path)> readTile;
    // For blocks stitched band by band: the rows `low` up to `high` of the tile image of `path`,
    // asked for in the order StreamedTileReadOrder gives, as a CTileRowReader of the file gives them.
    std::function<TileRows(const std::string& path, int low, int high)> readTileRows;
    // Writes `mosaic` to `path` with the registry's writer options; it may keep a copy and write
    // it later, but before the stitching's caller regains control.
    std::function<void(const osg::Image& mosaic, const std::string& path)> writeMosaic;
};

}  // namespace DataCompiler
