#pragma once

// The map page's data, made as the map is stitched: per block a pyramid of 256-pixel PNG tiles
// (each level half the one below until the block fits one tile) and the heights of the base
// level's pixels, tile by tile, as script files a page opened from disk can load.
#include <memory>
#include <string>

#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/Outputs/BlockSink.h"
#include "DataCompiler/Outputs/Georeference.h"

namespace DataCompiler {

struct SMapTileSettings {
    std::string outputFolder;  // prefix, ending with a separator
    double resolution = 0.0;
    ViewFrame frame;
    // The plane an oblique view's blocks are placed on, in local heights.
    double referenceHeight = 0.0;
    SrsOrigin origin;
    std::string srs;
    // Workers encoding tiles; 0 takes every usable processor.
    unsigned int threads = 0;
};

namespace MapTileLayout {
constexpr int kTileSize = 256;
// Levels of a block's pyramid: the base, then halves until the block fits one tile.
int LevelCount(int width, int height);
// The size of a level, each side halved and rounded up per level.
int LevelSide(int side, int level);
// A height step well below the resolution: heights are kept as whole multiples of it.
double HeightStep(double resolution);
}  // namespace MapTileLayout

std::unique_ptr<MosaicBandSink> MakeMapTileSink(const SMapTileSettings& settings);

// The settings of a run's map data: its view, its threads and where its blocks are placed.
SMapTileSettings MapTileSettingsOf(const SOrthophotoOptions& options, const std::string& outputFolder,
                                   double resolution, const Georeference& reference, const std::string& srs);

}  // namespace DataCompiler
