/*
 * Renders a colour and a height image for each group of scene files, seen from straight above, and
 * records where the images lie on the pixel grid. RenderTileImages drives the run: it loads a
 * group, turns its bounding box into a grid rectangle and a camera view, and hands both to
 * RenderTileView, which splits a tile larger than the screen into pieces and pastes them together.
 * The rectangle also gives the stem that keys the index and names both files. A group that cannot
 * be loaded or placed is skipped.
 */
#include "DataCompiler/TileRendering.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <sstream>

#include <osg/Program>
#include <osg/StateSet>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/RgbaImage.h"
#include "Render/OrthographicRender.h"
#include "Render/RenderToTexture.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// The renderer leaves a screen side of 8 pixels or less unclamped.
constexpr int kSmallestClampingScreenSide = 8;

bool FitsInt(double value)
{
    return value >= static_cast<double>(INT_MIN) && value <= static_cast<double>(INT_MAX);
}

// osg::Image sizes its data, and steps from row to row, in an unsigned int: a larger tile image
// would be allocated short and written past its end.
bool FitsImage(double width, double height)
{
    // The sides arrive as doubles, so the product cannot wrap: 32767 x 32767 pixels need
    // 4294705156 bytes and pass, 32768 x 32768 need one byte too many.
    constexpr double kBytesPerPixel = 4.0;
    return width * height * kBytesPerPixel <= static_cast<double>(UINT_MAX);
}

bool IsFiniteBox(const osg::BoundingBox& box)
{
    return std::isfinite(box.xMin()) && std::isfinite(box.yMin()) && std::isfinite(box.zMin()) &&
           std::isfinite(box.xMax()) && std::isfinite(box.yMax()) && std::isfinite(box.zMax());
}

// Size of the pieces along one side of an image.
int PieceSide(int screenSide, int imageSide)
{
    // A 5000-pixel image side on a 1920-pixel screen gives 1920, an 800-pixel side gives 800. A
    // screen side of 8 or less, zero included, gives the whole image side, so the loops over the
    // pieces keep advancing.
    return screenSide > kSmallestClampingScreenSide ? std::min(screenSide, imageSide) : imageSide;
}

void FillWithColour(osg::Image& image, const osg::Vec4f& colour)
{
    unsigned char rgba[4];
    for (int c = 0; c < 4; ++c) {
        rgba[c] = static_cast<unsigned char>(std::lround(colour[c] * 255.0f));
    }
    for (int row = 0; row < image.t(); ++row) {
        unsigned char* pixel = image.data(0, row);
        for (int column = 0; column < image.s(); ++column, pixel += 4) {
            std::memcpy(pixel, rgba, 4);
        }
    }
}

// Copies a rendered piece into the tile image at its place, dropping anything outside it.
void PastePiece(osg::Image& tile, const osg::Image& pieceImage, const TilePiece& piece)
{
    // Clipped to what was rendered and to what is left of the tile, so a render of another size
    // than asked for causes no access past a row. The copy counts four bytes a pixel;
    // RenderTileView checks the format first.
    const int columns = std::min({piece.width, pieceImage.s(), tile.s() - piece.column});
    const int rows = std::min({piece.height, pieceImage.t(), tile.t() - piece.row});
    for (int row = 0; row < rows; ++row) {
        std::memcpy(tile.data(piece.column, piece.row + row), pieceImage.data(0, row),
                    static_cast<std::size_t>(columns) * 4);
    }
}

osg::ref_ptr<osg::Image> RenderView(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                    int height, Vantrel::CRenderToTexture* renderer)
{
    if (renderer != nullptr) {
        return Vantrel::RenderOrthographic(*renderer, osg::Vec3d(view.eye), osg::Vec3d(view.center),
                                           osg::Vec3d(view.up), view.extent, node, true,
                                           static_cast<unsigned int>(width), static_cast<unsigned int>(height),
                                           TileClearColor());
    }
    return Vantrel::RenderToTexture(osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up),
                                    view.extent, node, true, static_cast<unsigned int>(width),
                                    static_cast<unsigned int>(height), TileClearColor());
}

void WriteTileImage(const osg::Image& image, const std::string& path)
{
    // A file that cannot be written whole leaves a gap in the mosaic; the run goes on.
    WriteWholeImageFile(image, path);
}

}  // namespace

std::string FormatTileKey(const TileRect& rect)
{
    std::ostringstream key;
    key << rect.x << '_' << rect.y << '_' << rect.width << '_' << rect.height;
    return key.str();
}

// Returns false and leaves rect untouched when the box cannot become a tile. The origin is rounded
// down and the size up: xMin 10.3 and xMax 14.1 at resolution 0.5 give column floor(20.6) = 20 and
// width ceil(7.6) = 8.
bool ComputeTileRect(const osg::BoundingBox& box, double resolution, TileRect& rect)
{
    // Rules: a valid, finite box whose rectangle has positive sizes and fits 32-bit ints, so the
    // float-to-int conversions below are always defined, and whose image an osg::Image can hold.
    if (!box.valid() || !IsFiniteBox(box)) {
        return false;
    }
    // Bounds widened before the division; differences taken in 32-bit float first.
    const float sizeX = box.xMax() - box.xMin();
    const float sizeY = box.yMax() - box.yMin();
    const double x = std::floor(static_cast<double>(box.xMin()) / resolution);
    const double y = std::floor(static_cast<double>(box.yMin()) / resolution);
    const double width = std::ceil(static_cast<double>(sizeX) / resolution);
    const double height = std::ceil(static_cast<double>(sizeY) / resolution);
    // A zero resolution ends in infinity or NaN and a negative one in a size below 1, so both fail
    // here, as does a box that is flat in x or y.
    if (!FitsInt(x) || !FitsInt(y) || !FitsInt(width) || !FitsInt(height) || !(width >= 1.0) || !(height >= 1.0) ||
        !FitsImage(width, height)) {
        return false;
    }
    rect = TileRect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
    return true;
}

// The camera looks straight down on the box centre, with +Y up in the image. For a box of 6 x 8 x
// 24 the squares sum to 676, a quarter is 169 and r is 13: the eye lies 26 above the centre, 14
// above the top. The extent is the box's own size, not the pixel count times the resolution.
TileView ComputeTileView(const osg::BoundingBox& box)
{
    const float cx = (box.xMin() + box.xMax()) * 0.5f;
    const float cy = (box.yMin() + box.yMax()) * 0.5f;
    const float cz = (box.zMin() + box.zMax()) * 0.5f;
    const float dx = box.xMax() - box.xMin();
    const float dy = box.yMax() - box.yMin();
    const float dz = box.zMax() - box.zMin();
    // Half the box diagonal: the sum in float, the quarter and the root in double.
    const float sumOfSquares = dx * dx + dy * dy + dz * dz;
    const float r = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares) * 0.25));
    TileView view;
    view.eye = osg::Vec3f(cx, cy, cz + 2.0f * r);
    view.center = osg::Vec3f(cx, cy, cz);
    view.up = osg::Vec3f(0.0f, 1.0f, 0.0f);
    view.extent = osg::Vec2f(dx, dy);
    return view;
}

osg::Vec4f TileClearColor()
{
    const float grey = 128.0f / 255.0f;
    return osg::Vec4f(grey, grey, grey, 0.0f);
}

// The pieces cover the image without overlap, row by row from row 0, and the last ones take the
// remainder. 5000 x 3000 on a 1920 x 1080 screen gives nine: widths 1920, 1920, 1160 and heights
// 1080, 1080, 840. A single piece tells RenderTileView to render directly.
std::vector<TilePiece> SplitTileIntoPieces(int width, int height, Platform::ScreenSize screen)
{
    std::vector<TilePiece> pieces;
    if (width < 1 || height < 1) {
        return pieces;
    }
    const int pieceWidth = PieceSide(screen.width, width);
    const int pieceHeight = PieceSide(screen.height, height);
    for (int row = 0; row < height; row += pieceHeight) {
        for (int column = 0; column < width; column += pieceWidth) {
            pieces.push_back(TilePiece{column, row, std::min(pieceWidth, width - column),
                                       std::min(pieceHeight, height - row)});
        }
    }
    return pieces;
}

// With 500 units over 5000 pixels, a pixel is 0.1 units. The piece at column 3840, 1160 wide, has
// its centre at pixel 4420, 1920 past the image centre, so the view moves by 192 and its extent is
// 116. Its right edge falls at 250, that of the whole view.
TileView PieceView(const TileView& view, int width, int height, const TilePiece& piece)
{
    // One tile pixel covers extent / size units; a piece's centre lies that many pixels from the
    // view's centre as its own centre is from the image's centre.
    const double pixelX = static_cast<double>(view.extent.x()) / width;
    const double pixelY = static_cast<double>(view.extent.y()) / height;
    const double offsetX = (piece.column + 0.5 * piece.width - 0.5 * width) * pixelX;
    const double offsetY = (piece.row + 0.5 * piece.height - 0.5 * height) * pixelY;
    TileView shifted = view;
    // Eye and centre move by the same amount, or the camera would tilt.
    shifted.eye.x() = static_cast<float>(view.eye.x() + offsetX);
    shifted.eye.y() = static_cast<float>(view.eye.y() + offsetY);
    shifted.center.x() = static_cast<float>(view.center.x() + offsetX);
    shifted.center.y() = static_cast<float>(view.center.y() + offsetY);
    shifted.extent = osg::Vec2f(static_cast<float>(piece.width * pixelX), static_cast<float>(piece.height * pixelY));
    return shifted;
}

osg::ref_ptr<osg::Image> CreateClearTileImage(int width, int height)
{
    constexpr double kBytesPerPixel = 4.0;
    // The second limit keeps the number of bits in one row within an unsigned int: at 32 bits a
    // pixel, the widest row is 134217727 pixels.
    if (width < 1 || height < 1 || static_cast<double>(width) * height * kBytesPerPixel > UINT_MAX ||
        static_cast<double>(width) * kBytesPerPixel * 8.0 > UINT_MAX) {
        return {};
    }
    osg::ref_ptr<osg::Image> tile = new osg::Image;
    try {
        tile->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (tile->data() == nullptr || tile->s() != width || tile->t() != height) {
        return {};
    }
    FillWithColour(*tile, TileClearColor());
    return tile;
}

osg::ref_ptr<osg::Image> RenderTileView(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                        int height, Platform::ScreenSize screen,
                                        Vantrel::CRenderToTexture* renderer)
{
    const std::vector<TilePiece> pieces = SplitTileIntoPieces(width, height, screen);
    if (pieces.size() == 1) {
        return RenderView(view, node, width, height, renderer);
    }
    // The renderer would shrink a tile larger than the screen; render it piece by piece instead,
    // so the image keeps one pixel per grid cell.
    osg::ref_ptr<osg::Image> tile = CreateClearTileImage(width, height);
    if (!tile.valid()) {
        return {};
    }
    for (const TilePiece& piece : pieces) {
        osg::ref_ptr<osg::Image> pieceImage =
            RenderView(PieceView(view, width, height, piece), node, piece.width, piece.height, renderer);
        // One lost or odd-format piece gives up the whole tile rather than leaving a clear hole in
        // it.
        if (!pieceImage.valid() || !IsRgba8(*pieceImage)) {
            return {};
        }
        PastePiece(*tile, *pieceImage, piece);
    }
    // Row 0 holds the lowest y, since PieceView moves the view towards +Y as the row grows.
    tile->setOrigin(osg::Image::BOTTOM_LEFT);
    return tile;
}

void RenderTileImages(TileIndex& index, const LeafGroups& leafGroups, double resolution, std::string outputFolder,
                      const ProgressFn& progress)
{
    const std::size_t total = leafGroups.size();
    ReportProgress(progress, EOrthophotoStage::RenderTiles, 0, total);
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Platform::DesktopSize();
    std::size_t done = 0;
    for (const std::vector<std::string>& group : leafGroups) {
        // Counted up front, so a skipped group still moves the progress on; each way out of the
        // loop body reports once.
        ++done;
        osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
        TileRect rect;
        if (!node.valid()) {
            ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
            continue;
        }
        const osg::BoundingBox box = Vantrel::ComputeBoundingBox(node);
        if (!ComputeTileRect(box, resolution, rect)) {
            ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
            continue;
        }
        const std::string stem = OutputNames::kTempFolder + FormatTileKey(rect);
        // Entered before rendering, so the index also holds tiles whose images could not be made.
        // Groups with the same rectangle share one entry and the same file names.
        index[stem] = rect;

        const TileView view = ComputeTileView(box);
        osg::ref_ptr<osg::Image> colour = RenderTileView(view, node, rect.width, rect.height, screen);
        if (colour.valid()) {
            WriteTileImage(*colour, outputFolder + stem + OutputNames::kColourTileSuffix);
            // Let go before the heights are rendered, so this function does not hold two full-size
            // images at once.
            colour = nullptr;
            // The colour render must come first: the height program is set on the node's own state
            // and not taken off again, so a later render of this node would use it too.
            node->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(), osg::StateAttribute::ON);
            osg::ref_ptr<osg::Image> heights = RenderTileView(view, node, rect.width, rect.height, screen);
            if (heights.valid()) {
                WriteTileImage(*heights, outputFolder + stem + OutputNames::kHeightTileSuffix);
            }
        }
        ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
    }
}

}  // namespace DataCompiler
