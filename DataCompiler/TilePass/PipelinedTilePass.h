#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "DataCompiler/Common/Progress.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

// How the pipelined tile pass spreads its work.
struct TilePassPipeline {
    // Renderers, each with a rendering context of its own on a thread of its own.
    std::size_t renderers = 1;
    // Rasterisers of the graphics driver the renderers are spread over, at most; 0 takes as many
    // as it offers (see Platform::HeadlessRasteriserCount).
    std::size_t rasterisers = 0;
    // Threads loading groups ahead of the renderers.
    std::size_t loaders = 1;
    // Groups loaded ahead of the ones being rendered, at most; with those, groups in memory.
    std::size_t groupsAhead = 1;
    // Threads encoding and writing tile images.
    std::size_t writers = 1;
    // Tile images waiting for each writer, at most.
    std::size_t imagesPerWriter = 2;
    // Compression of the temporary PNG files written whole: 0 stores, 9 packs hardest.
    int pngCompression = 1;
    // Tiles of several pieces are encoded and written band by band as their rows of pieces
    // render, on the renderer's thread with encoder threads of their own, so a tile in flight
    // costs a row of pieces, not its whole images; false hands every tile on whole.
    bool streamLargeTiles = true;
    // Tile images read only by this run's stitching, and removed after it: written in the run's
    // own fast format (TileRaster.h) rather than PNG, unless a host's callback watches image files.
    bool transientTiles = false;
    // The screen the pieces are sized by; {0, 0} takes the desktop's.
    Platform::ScreenSize screen;
    // Colour and heights of a tile from one draw where that gives the same pixels as two draws;
    // false draws every tile twice, as the plain pass does.
    bool oneDraw = true;
    // For tests: given each renderer's piece render as it is built, gives the render the renderer
    // uses (one that fails a chosen tile, say). Empty uses it as it is.
    std::function<PieceRenderFn(PieceRenderFn)> wrapPieceRender;
};

// The settings for this machine: the threads it has, and memory bounded by a fixed number of
// groups and images whatever the dataset's size.
TilePassPipeline DefaultTilePassPipeline();

// Writes the same index entries and tile images (the same pixels) as RenderTileImages, with
// the same progress reports and warnings from the caller's thread; a group counts as rendered
// once its images are on disk. Loading, rendering and writing run on worker threads, the
// renderers side by side; of groups that share a rectangle, the later one in `leafGroups` wins
// each file, as in the plain pass.
void RenderTileImagesPipelined(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                               std::string outputFolder, const ProgressFn& progress = {},
                               const TilePassPipeline& pipeline = DefaultTilePassPipeline(),
                               const WarningFn& warning = {}, const TileAdmission& admission = {});

}  // namespace DataCompiler
