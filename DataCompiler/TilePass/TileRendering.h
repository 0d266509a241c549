#pragma once

#include <functional>
#include <map>
#include <memory>
#include <osg/BoundingBox>
#include <osg/Image>
#include <osg/Node>
#include <osg/Program>
#include <osg/Vec2f>
#include <osg/Vec3f>
#include <osg/Vec4f>
#include <string>
#include <vector>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/Progress.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "Platform/Platform.h"

namespace Vantrel {
class CRenderToTexture;
class ContextRenderer;
}  // namespace Vantrel

namespace DataCompiler {

// Tile stem ("temp/" + tile key) to rectangle, in plain byte-wise key order.
using TileIndex = std::map<std::string, TileRect>;

std::string FormatTileKey(const TileRect& rect);

// A parallel view: the camera at `eye` looks at `center`, image rows grow along `up`, and the
// image spans `extent` view units. `frame` is the view it belongs to; its pieces shift along the
// frame's right and up.
struct TileView {
    osg::Vec3f eye;
    osg::Vec3f center;
    osg::Vec3f up;
    osg::Vec2f extent;
    ViewFrame frame;
};

// The view straight down on a box that spans exactly the box.
TileView ComputeTileView(const osg::BoundingBox& box);

// The view in `frame` of a world box that spans exactly the box's outline in view coordinates:
// straight down ComputeTileView's; in an oblique frame centred on the middle of the box in view
// coordinates (ProjectBox), the eye twice the half diagonal of that box away towards the camera.
TileView ComputeBoxView(const ViewFrame& frame, const osg::BoundingBox& box);

// The view in `frame` of a tile placed at `rect` on the grid of `resolution`, `box` its world
// bounds. Straight down it is ComputeTileView(box), as it has always been; in an oblique frame it
// spans the rectangle itself (its size times the resolution, centred on its centre in u and v),
// so each tile pixel is one cell of the view's grid.
TileView ComputeTileView(const ViewFrame& frame, const osg::BoundingBox& box, const TileRect& rect,
                         double resolution);

// Colour that tile images keep where nothing was drawn.
osg::Vec4f TileClearColor();

// A part of a tile image rendered on its own: first column and row, and size, in tile pixels.
struct TilePiece {
    int column = 0;
    int row = 0;
    int width = 0;
    int height = 0;
};

// Pieces no larger than the screen that cover a width × height image, bottom row of pieces
// first; a screen side of 8 pixels or less does not limit that side (the renderer's rule).
std::vector<TilePiece> SplitTileIntoPieces(int width, int height, Platform::ScreenSize screen);

// The view of one piece of a width × height image of `view`: the same eye height, shifted
// sideways onto the piece, with the piece's share of the extent.
TileView PieceView(const TileView& view, int width, int height, const TilePiece& piece);

// A width × height RGBA image filled with the clear colour, for a tile rendered in pieces; null
// when osg::Image cannot address that many bytes (it sizes its data in an unsigned int) or the
// memory cannot be had, so the tile is left out like one that does not render.
osg::ref_ptr<osg::Image> CreateClearTileImage(int width, int height);

// Renders `view` into a width × height RGBA image, in screen-sized pieces when the image is
// larger than the screen; null when any render fails. With a `renderer`, every render goes
// through it (its machinery built once for all of them); without one, through the one-shot
// RenderToTexture.
osg::ref_ptr<osg::Image> RenderTileView(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                        int height, Platform::ScreenSize screen,
                                        Vantrel::CRenderToTexture* renderer = nullptr);

// Renders `view` of `node` into a width × height RGBA image (or null), as RenderTileView renders
// one piece.
using PieceRenderFn = std::function<osg::ref_ptr<osg::Image>(
    const TileView& view, const osg::ref_ptr<osg::Node>& node, int width, int height)>;

// Renders straight through Vantrel::RenderToTexture, a renderer built anew for every render.
PieceRenderFn OneShotPieceRender();
// Renders through `renderer`, which must outlive the function and stay on one thread.
PieceRenderFn ContextPieceRender(Vantrel::ContextRenderer& renderer);

// One piece of a tile in colour and in heights, each width × height RGBA or null.
struct PiecePair {
    osg::ref_ptr<osg::Image> colour;
    osg::ref_ptr<osg::Image> heights;
};

// Renders `view` of `node` in colour and heights from one draw. Given to the tile pass beside a
// PieceRenderFn, it replaces the pair of renders for tiles where OneDrawGivesTheSamePixels holds.
using PieceOneDrawFn = std::function<PiecePair(const TileView& view, const osg::ref_ptr<osg::Node>& node,
                                               int width, int height)>;

// One draw through `renderer` into two colour buffers with a program of its own that writes the
// renderer's texture colour and the packed height; the node's state set gets the program for the
// draw and its own program back afterwards. Same lifetime rules as ContextPieceRender. Gives two
// null images when the renderer cannot draw both at once; the tile pass then draws twice.
PieceOneDrawFn ContextPieceOneDraw(Vantrel::ContextRenderer& renderer);

// Whether one draw of `node` gives the same colour and height pixels as the colour render and
// the render with the height program. Not when anything in it brings a state of its own that acts
// on the two outputs differently: a program other than `heightProgram` (a shader of its own
// writes whatever it writes, to either output), alpha testing (it would drop the heights' fragments
// by the colour's alpha), blending switched on past the renderer's override, a camera of its own,
// or a drawable that is no plain geometry (it may draw with its own GL calls).
bool OneDrawGivesTheSamePixels(const osg::Node& node, const osg::Program* heightProgram);

// Colour the viewer clears to when no clear colour of ours reached it (OpenSceneGraph's default
// for a camera); a piece that shows it where nothing was drawn has lost its render.
osg::Vec4f ViewerDefaultClearColor();

// True when a colour piece and the height piece of the same view look like real renders:
// wherever the height piece shows nothing drawn (the tile clear colour) the colour piece holds
// exactly that colour too; every other height pixel is opaque and not the viewer's default clear
// colour; and the colour piece does not show that colour alone where something was drawn. Both
// renders use the same fixed-function transform, so they cover the same pixels.
bool PiecesLookRendered(const osg::Image& colour, const osg::Image& heights);

// What makes a colour piece and the height piece of the same view fail PiecesLookRendered, with
// the number of pixels at fault for each rule broken ("1200 pixels drawn in colour where the
// heights show nothing"); empty when they pass. Tells a lost clear colour from a lost draw.
std::string PieceRenderFault(const osg::Image& colour, const osg::Image& heights);

// The colour and height images of one tile. `colour` is null when a colour render failed, and
// `heights` when a height render did; `failedCheck` tells that a piece still failed
// PiecesLookRendered when rendered again, and both images are then null.
struct TileImages {
    osg::ref_ptr<osg::Image> colour;
    osg::ref_ptr<osg::Image> heights;
    bool failedCheck = false;
    // With failedCheck, what the second render's check found (PieceRenderFault).
    std::string checkFault;
    // The tile's images could not be had for want of memory; both images are then null.
    bool outOfMemory = false;
};

// Renders a tile in colour and, with `heightProgram` on the node's state set, in heights, piece by
// piece as RenderTileView splits it. Each piece is checked; a piece that fails is rendered again
// once. The program stays on the node afterwards.
TileImages RenderCheckedTileImages(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                   int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                   const PieceRenderFn& render);
// The same, from one draw per piece through `oneDraw` when it is set and the node passes
// OneDrawGivesTheSamePixels.
TileImages RenderCheckedTileImages(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                   int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                   const PieceRenderFn& render, const PieceOneDrawFn& oneDraw);

// What a banded render of a tile came to: every row of pieces handed on, or a render that failed
// (no image), or a piece that still failed PiecesLookRendered when rendered again, or a band's
// images that could not be had for want of memory.
enum class ETileBands { Rendered, Failed, FailedCheck, OutOfMemory };

// Receives one row of pieces of a tile: `colour` and `heights` are width-wide images of the rows
// it covers, bottom row first in memory as the tile images are; `heights` is null once a height
// render has failed (it stays null for the rows after). False stops the render as failed.
using TileBandFn = std::function<bool(const osg::Image& colour, const osg::Image* heights)>;

// Renders and checks a tile as RenderCheckedTileImages does, but by rows of pieces from the top of
// the image down (the order PNG rows run), handing each row on to `band` and keeping none: a tile
// costs one row of pieces, not its whole image. On FailedCheck, `checkFault` (when given) receives
// what the second render's check found.
ETileBands RenderCheckedTileBands(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                  int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                  const PieceRenderFn& render, const TileBandFn& band,
                                  std::string* checkFault = nullptr);
// The same, from one draw per piece as the RenderCheckedTileImages with `oneDraw`.
ETileBands RenderCheckedTileBands(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                  int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                  const PieceRenderFn& render, const PieceOneDrawFn& oneDraw,
                                  const TileBandFn& band, std::string* checkFault = nullptr);

// How a schedule lets a tile of several pieces be written band by band as it renders, when its
// files are PNG and no host's write callback watches the writes; without `finish` every tile is
// handed on whole. `hold`, when given, keeps other groups of the same stem from streaming at the
// same time until its result is dropped. `finish` is called for each streamed file that rendered
// whole, with its partial file (complete when `written`, already removed when not): it puts the
// file in place, or drops it, and records the write.
struct TileStreamIo {
    EPngCompression compression = EPngCompression::Quickest;
    // Written as tile rasters (TileRaster.h) rather than PNG.
    bool raster = false;
    // Encoder threads per file.
    unsigned int threads = 1;
    std::function<std::shared_ptr<void>(const std::string& stem)> hold;
    std::function<void(const std::string& partial, const std::string& path, bool written)> finish;
};

// Called with a one-line warning (a tile left out, say); empty when nobody listens.
using WarningFn = std::function<void(const std::string&)>;

// The warning for a tile whose render failed its check twice, naming its stem and, when known,
// what the check found.
std::string TileLeftOutWarning(const std::string& stem, const std::string& checkFault = {});
// The warning for a tile left out because memory ran out on its way from render to its files.
std::string TileOutOfMemoryWarning(const std::string& stem);
// The warning for a tile left out because its colour render gave no image.
std::string TileWithoutImageWarning(const std::string& stem);
// The closing warning of a pass that left `count` tiles out.
std::string TilesLeftOutWarning(std::size_t count);

// Where a schedule of the tile pass puts what one group gives: its index entry, the note that its
// render failed its check twice, and its tile images (colour first, then heights).
struct TileGroupIo {
    std::function<void(const std::string& stem, const TileRect& rect)> addEntry;
    // The stem of a tile left out, with its warning line.
    std::function<void(const std::string& stem, const std::string& warning)> leaveOut;
    std::function<void(osg::ref_ptr<osg::Image> image, const std::string& path)> writeImage;
    TileStreamIo stream;
};

// The tile pass's work on one loaded group (`node` null when none of its files loaded, `box` its
// bounds): admits it, enters its rectangle, renders and checks it, and hands its images on. The
// plain and the pipelined schedule differ only in the io they give. Memory that runs out on the
// way (a std::bad_alloc from the render, its images or their encoding, or tile images that cannot
// be allocated) leaves this tile out with a warning; the pass goes on with the next group.
void RenderTileGroup(const std::vector<std::string>& files, const osg::ref_ptr<osg::Node>& node,
                     const osg::BoundingBox& box, double resolution, const std::string& outputFolder,
                     Platform::ScreenSize screen, osg::Program* heightProgram, const PieceRenderFn& render,
                     const TileAdmission& admission, const TileGroupIo& io);
// The same, rendering each piece from one draw through `oneDraw` where that gives the same pixels.
void RenderTileGroup(const std::vector<std::string>& files, const osg::ref_ptr<osg::Node>& node,
                     const osg::BoundingBox& box, double resolution, const std::string& outputFolder,
                     Platform::ScreenSize screen, osg::Program* heightProgram, const PieceRenderFn& render,
                     const PieceOneDrawFn& oneDraw, const TileAdmission& admission, const TileGroupIo& io);

void RenderTileImages(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                      std::string outputFolder, const ProgressFn& progress = {},
                      const WarningFn& warning = {}, const TileAdmission& admission = {});

}  // namespace DataCompiler
