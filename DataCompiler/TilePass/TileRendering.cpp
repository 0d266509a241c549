#include "DataCompiler/TilePass/TileRendering.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <osg/Camera>
#include <osg/Drawable>
#include <osg/NodeVisitor>
#include <osg/Program>
#include <osg/StateSet>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sstream>
#include <utility>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RgbaImage.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "Render/ContextRenderer.h"
#include "Render/OrthographicRender.h"
#include "Render/RenderToTexture.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// The renderer leaves a screen side of 8 pixels or less unclamped.
constexpr int kSmallestClampingScreenSide = 8;

// Size of the pieces along one side of an image.
int PieceSide(int screenSide, int imageSide)
{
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
        return Vantrel::RenderOrthographic(
            *renderer, osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up), view.extent, node,
            true, static_cast<unsigned int>(width), static_cast<unsigned int>(height), TileClearColor());
    }
    return Vantrel::RenderToTexture(osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up),
                                    view.extent, node, true, static_cast<unsigned int>(width),
                                    static_cast<unsigned int>(height), TileClearColor());
}

struct SRgba {
    unsigned char channel[4];
};

SRgba ToBytes(const osg::Vec4f& colour)
{
    SRgba bytes{};
    for (int c = 0; c < 4; ++c) {
        bytes.channel[c] = static_cast<unsigned char>(std::lround(colour[c] * 255.0f));
    }
    return bytes;
}

bool SamePixel(const unsigned char* pixel, const SRgba& colour)
{
    return std::memcmp(pixel, colour.channel, 4) == 0;
}

// Finds what in a scene would make one draw of colour and heights differ from two draws.
class COneDrawCheck : public osg::NodeVisitor {
public:
    COneDrawCheck(const osg::Node& top, const osg::Program* heightProgram)
        : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), m_top(&top), m_heightProgram(heightProgram)
    {
    }

    using osg::NodeVisitor::apply;

    bool Same() const { return m_same; }

    void apply(osg::Node& node) override
    {
        CheckState(node.getStateSet(), &node == m_top);
        if (m_same) {
            traverse(node);
        }
    }

    void apply(osg::Camera&) override { m_same = false; }

    void apply(osg::Drawable& drawable) override
    {
        if (drawable.asGeometry() == nullptr) {
            m_same = false;
            return;
        }
        CheckState(drawable.getStateSet(), false);
    }

private:
    static bool SwitchedOn(unsigned int value)
    {
        return (value & osg::StateAttribute::INHERIT) == 0 && (value & osg::StateAttribute::ON) != 0;
    }

    void CheckState(const osg::StateSet* state, bool top)
    {
        if (state == nullptr) {
            return;
        }
        // The tile pass puts its own program on the top node's state set.
        const osg::StateAttribute* program = state->getAttribute(osg::StateAttribute::PROGRAM);
        if (program != nullptr && !(top && program == m_heightProgram)) {
            m_same = false;
        }
        if (SwitchedOn(state->getMode(GL_ALPHA_TEST))) {
            m_same = false;
        }
        // The renderer switches blending off with override; only a protected mode gets past it.
        const unsigned int blend = state->getMode(GL_BLEND);
        if (SwitchedOn(blend) && (blend & osg::StateAttribute::PROTECTED) != 0) {
            m_same = false;
        }
    }

    const osg::Node* m_top;
    const osg::Program* m_heightProgram;
    bool m_same = true;
};

// The one-draw render to use for `node`, or null for two draws.
const PieceOneDrawFn* OneDrawFor(const osg::ref_ptr<osg::Node>& node, const osg::Program* heightProgram,
                                 const PieceOneDrawFn& oneDraw)
{
    return oneDraw && node.valid() && OneDrawGivesTheSamePixels(*node, heightProgram) ? &oneDraw : nullptr;
}

// One piece rendered in colour (without the height program) and in heights (with it), in one
// draw when `oneDraw` is given, else in two.
PiecePair RenderPiecePair(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width, int height,
                          osg::Program* heightProgram, const PieceRenderFn& render,
                          const PieceOneDrawFn* oneDraw)
{
    if (oneDraw != nullptr) {
        // A renderer that cannot draw both at once gives neither; the two draws then decide.
        PiecePair pair = (*oneDraw)(view, node, width, height);
        if (pair.colour.valid() && pair.heights.valid()) {
            return pair;
        }
    }
    PiecePair pair;
    osg::StateSet* state = node->getOrCreateStateSet();
    state->removeAttribute(heightProgram);
    pair.colour = render(view, node, width, height);
    state->setAttributeAndModes(heightProgram, osg::StateAttribute::ON);
    if (pair.colour.valid()) {
        pair.heights = render(view, node, width, height);
    }
    return pair;
}

// What is wrong with a rendered pair, empty when nothing (a pair without heights is not checked).
std::string PairFault(const PiecePair& pair)
{
    return pair.heights.valid() ? PieceRenderFault(*pair.colour, *pair.heights) : std::string();
}

// Renders one piece in colour and heights, and once more when the pair fails its check; false
// when the second render fails it too, with `fault` saying how.
bool RenderCheckedPiecePair(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width, int height,
                            osg::Program* heightProgram, const PieceRenderFn& render,
                            const PieceOneDrawFn* oneDraw, PiecePair& pair, std::string& fault)
{
    pair = RenderPiecePair(view, node, width, height, heightProgram, render, oneDraw);
    if (pair.colour.valid() && !PairFault(pair).empty()) {
        pair = RenderPiecePair(view, node, width, height, heightProgram, render, oneDraw);
        fault = pair.colour.valid() ? PairFault(pair) : std::string();
        return fault.empty();
    }
    return true;
}

// The same check CreateClearTileImage makes: osg::Image sizes its data in an unsigned int.
bool TileImageAddressable(int width, int height)
{
    constexpr double kBytesPerPixel = 4.0;
    return width >= 1 && height >= 1 && static_cast<double>(width) * height * kBytesPerPixel <= UINT_MAX &&
           static_cast<double>(width) * kBytesPerPixel * 8.0 <= UINT_MAX;
}

// One tile file written band by band through the stream encoder under its partial name. Until
// Finish has put it together, dropping it removes the partial file.
class CStreamedTileFile {
public:
    CStreamedTileFile(const std::string& path, int width, int height, const TileStreamIo& io)
        : m_partial(PartialFileName(path)),
          m_file(m_partial, std::ios::out | std::ios::binary | std::ios::trunc)
    {
        const auto w = static_cast<std::uint32_t>(width);
        const auto h = static_cast<std::uint32_t>(height);
        if (io.raster) {
            m_raster = std::make_unique<CTileRasterEncoder>(m_file, w, h);
        } else {
            m_png = std::make_unique<CPngStreamEncoder>(m_file, w, h, io.compression, io.threads);
        }
    }

    ~CStreamedTileFile()
    {
        if (!m_done) {
            m_file.close();
            RemovePartial();
        }
    }

    CStreamedTileFile(const CStreamedTileFile&) = delete;
    CStreamedTileFile& operator=(const CStreamedTileFile&) = delete;

    const std::string& Partial() const { return m_partial; }

    // The band's rows in file order: its top row (the last in memory) first. A failed write only
    // fails this file; the tile's other file and the render go on, as with whole images.
    void AddBand(const osg::Image& band)
    {
        if (!m_ok || !m_file) {
            m_ok = false;
            return;
        }
        m_rows.clear();
        for (int row = band.t() - 1; row >= 0; --row) {
            m_rows.push_back(band.data(0, row));
        }
        try {
            m_ok = m_raster ? m_raster->AddRows(m_rows.data(), m_rows.size())
                            : m_png->AddRows(m_rows.data(), m_rows.size());
        } catch (const std::bad_alloc&) {
            m_ok = false;
        }
    }

    // True when the whole file is on disk under the partial name; otherwise it is removed.
    bool Finish()
    {
        m_done = true;
        m_ok = m_ok && (m_raster ? m_raster->Finish() : m_png->Finish());
        m_file.close();
        m_ok = m_ok && !m_file.fail();
        if (!m_ok) {
            RemovePartial();
        }
        return m_ok;
    }

private:
    void RemovePartial()
    {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(m_partial), ignored);
    }

    std::string m_partial;
    std::ofstream m_file;
    std::unique_ptr<CPngStreamEncoder> m_png;
    std::unique_ptr<CTileRasterEncoder> m_raster;
    std::vector<const unsigned char*> m_rows;
    bool m_ok = true;
    bool m_done = false;
};

// Tiles of several pieces are streamed when the schedule takes streamed files and both files are
// PNGs the stream encoder can hold, written by this library rather than through a host's
// callback, which must see whole images as it always has.
bool StreamsTile(const TileStreamIo& io, int width, int height, Platform::ScreenSize screen,
                 const std::string& colourPath, const std::string& heightPath)
{
    return io.finish && SplitTileIntoPieces(width, height, screen).size() > 1 &&
           osgDB::getLowerCaseFileExtension(colourPath) == "png" &&
           osgDB::getLowerCaseFileExtension(heightPath) == "png" && PngCanHold(width, height) &&
           TileImageAddressable(width, height) && !osgDB::Registry::instance()->getWriteFileCallback();
}

// A tile whose render failed its check twice or ran out of memory: the report names it with the
// warning, and the schedule gives the warning.
void LeaveTileOut(const std::string& stem, const std::string& warning, const TileAdmission& admission,
                  const TileGroupIo& io)
{
    if (admission.recorder != nullptr) {
        admission.recorder->TileLeftOut(stem, ETileSkip::RenderFailed, warning, false);
    }
    io.leaveOut(stem, warning);
}

// Renders a tile band by band into its two files: they are put in place only when every band
// rendered; a tile whose piece fails its check twice is left out, and its partial files removed.
void RenderTileGroupStreamed(const TileView& view, const osg::ref_ptr<osg::Node>& node, const TileRect& rect,
                             const std::string& stem, const std::string& colourPath,
                             const std::string& heightPath, Platform::ScreenSize screen,
                             osg::Program* heightProgram, const PieceRenderFn& render,
                             const PieceOneDrawFn& oneDraw, const TileAdmission& admission,
                             const TileGroupIo& io)
{
    const std::shared_ptr<void> held = io.stream.hold ? io.stream.hold(stem) : nullptr;
    CStreamedTileFile colour(colourPath, rect.width, rect.height, io.stream);
    auto heights = std::make_unique<CStreamedTileFile>(heightPath, rect.width, rect.height, io.stream);
    std::string checkFault;
    const ETileBands rendered = RenderCheckedTileBands(
        view, node, rect.width, rect.height, screen, heightProgram, render, oneDraw,
        [&](const osg::Image& colourBand, const osg::Image* heightBand) {
            colour.AddBand(colourBand);
            if (heightBand == nullptr) {
                heights.reset();
            } else if (heights) {
                heights->AddBand(*heightBand);
            }
            return true;
        },
        &checkFault);
    if (rendered == ETileBands::FailedCheck) {
        LeaveTileOut(stem, TileLeftOutWarning(stem, checkFault), admission, io);
        return;
    }
    if (rendered == ETileBands::OutOfMemory) {
        LeaveTileOut(stem, TileOutOfMemoryWarning(stem), admission, io);
        return;
    }
    if (rendered != ETileBands::Rendered) {
        LeaveTileOut(stem, TileWithoutImageWarning(stem), admission, io);
        return;
    }
    const bool colourWritten = colour.Finish();
    io.stream.finish(colour.Partial(), colourPath, colourWritten);
    if (heights) {
        const bool heightsWritten = heights->Finish();
        io.stream.finish(heights->Partial(), heightPath, heightsWritten);
    }
}

// A file that cannot be written whole leaves a gap in the mosaic; the run goes on and says so.
void WriteTileImage(const osg::Image& image, const std::string& path, const TileAdmission& admission)
{
    RecordTileImageWrite(admission, path, WriteWholeImageFile(image, path));
}

// Renders an admitted tile and hands its images on, streamed band by band or whole.
void RenderAdmittedTile(const TileView& view, const osg::ref_ptr<osg::Node>& node, const TileRect& rect,
                        const std::string& stem, const std::string& colourPath, const std::string& heightPath,
                        Platform::ScreenSize screen, osg::Program* heightProgram, const PieceRenderFn& render,
                        const PieceOneDrawFn& oneDraw, const TileAdmission& admission, const TileGroupIo& io)
{
    if (StreamsTile(io.stream, rect.width, rect.height, screen, colourPath, heightPath)) {
        RenderTileGroupStreamed(view, node, rect, stem, colourPath, heightPath, screen, heightProgram, render,
                                oneDraw, admission, io);
        return;
    }
    TileImages images =
        RenderCheckedTileImages(view, node, rect.width, rect.height, screen, heightProgram, render, oneDraw);
    if (images.failedCheck) {
        LeaveTileOut(stem, TileLeftOutWarning(stem, images.checkFault), admission, io);
    }
    if (images.outOfMemory) {
        LeaveTileOut(stem, TileOutOfMemoryWarning(stem), admission, io);
    }
    if (!images.colour.valid() && !images.failedCheck && !images.outOfMemory) {
        // A renderer that could not get its memory may say so only by giving no image; either
        // way the tile is missing from the map, and the run says so.
        LeaveTileOut(stem, TileWithoutImageWarning(stem), admission, io);
    }
    if (images.colour.valid()) {
        // Handed on, not kept: the colour image may go before the heights are written.
        io.writeImage(std::move(images.colour), colourPath);
        if (images.heights.valid()) {
            io.writeImage(std::move(images.heights), heightPath);
        }
    }
}

}  // namespace

std::string FormatTileKey(const TileRect& rect)
{
    std::ostringstream key;
    key << rect.x << '_' << rect.y << '_' << rect.width << '_' << rect.height;
    return key.str();
}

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

namespace {

// Half the diagonal of a box: the sum of squares in double.
double HalfDiagonal(const osg::BoundingBox& box)
{
    const osg::Vec3d size(box._max - box._min);
    return 0.5 * size.length();
}

// The oblique view centred on (u, v) and the middle w of `viewBox`, spanning `extent`.
TileView ObliqueView(const ViewFrame& frame, const osg::BoundingBox& viewBox, double u, double v,
                     const osg::Vec2d& extent)
{
    const double w = 0.5 * (static_cast<double>(viewBox.zMin()) + viewBox.zMax());
    const osg::Vec3d center = ToWorldCoordinates(frame, osg::Vec3d(u, v, w));
    TileView view;
    view.center = osg::Vec3f(center);
    view.eye = osg::Vec3f(center + frame.towardsCamera * (2.0 * HalfDiagonal(viewBox)));
    view.up = osg::Vec3f(frame.up);
    view.extent = osg::Vec2f(static_cast<float>(extent.x()), static_cast<float>(extent.y()));
    view.frame = frame;
    return view;
}

}  // namespace

TileView ComputeBoxView(const ViewFrame& frame, const osg::BoundingBox& box)
{
    if (!IsOblique(frame)) {
        return ComputeTileView(box);
    }
    const osg::BoundingBox viewBox = ProjectBox(frame, box);
    const osg::Vec3d middle(viewBox.center());
    const osg::Vec2d extent(static_cast<double>(viewBox.xMax()) - viewBox.xMin(),
                            static_cast<double>(viewBox.yMax()) - viewBox.yMin());
    return ObliqueView(frame, viewBox, middle.x(), middle.y(), extent);
}

TileView ComputeTileView(const ViewFrame& frame, const osg::BoundingBox& box, const TileRect& rect,
                         double resolution)
{
    if (!IsOblique(frame)) {
        return ComputeTileView(box);
    }
    const double u = (rect.x + 0.5 * rect.width) * resolution;
    const double v = (rect.y + 0.5 * rect.height) * resolution;
    return ObliqueView(frame, PlacedBox(frame, box, resolution), u, v,
                       osg::Vec2d(rect.width * resolution, rect.height * resolution));
}

osg::Vec4f TileClearColor()
{
    const float grey = 128.0f / 255.0f;
    return osg::Vec4f(grey, grey, grey, 0.0f);
}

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

TileView PieceView(const TileView& view, int width, int height, const TilePiece& piece)
{
    // One tile pixel covers extent / size units; a piece's centre lies that many pixels from the
    // view's centre as its own centre is from the image's centre.
    const double pixelX = static_cast<double>(view.extent.x()) / width;
    const double pixelY = static_cast<double>(view.extent.y()) / height;
    const double offsetX = (piece.column + 0.5 * piece.width - 0.5 * width) * pixelX;
    const double offsetY = (piece.row + 0.5 * piece.height - 0.5 * height) * pixelY;
    TileView shifted = view;
    if (IsOblique(view.frame)) {
        // The view's right and up are world vectors off the x and y axes.
        const osg::Vec3d shift = view.frame.right * offsetX + view.frame.up * offsetY;
        shifted.eye = osg::Vec3f(osg::Vec3d(view.eye) + shift);
        shifted.center = osg::Vec3f(osg::Vec3d(view.center) + shift);
        shifted.extent =
            osg::Vec2f(static_cast<float>(piece.width * pixelX), static_cast<float>(piece.height * pixelY));
        return shifted;
    }
    shifted.eye.x() = static_cast<float>(view.eye.x() + offsetX);
    shifted.eye.y() = static_cast<float>(view.eye.y() + offsetY);
    shifted.center.x() = static_cast<float>(view.center.x() + offsetX);
    shifted.center.y() = static_cast<float>(view.center.y() + offsetY);
    shifted.extent =
        osg::Vec2f(static_cast<float>(piece.width * pixelX), static_cast<float>(piece.height * pixelY));
    return shifted;
}

osg::ref_ptr<osg::Image> CreateClearTileImage(int width, int height)
{
    if (!TileImageAddressable(width, height)) {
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
        if (!pieceImage.valid() || !IsRgba8(*pieceImage)) {
            return {};
        }
        PastePiece(*tile, *pieceImage, piece);
    }
    tile->setOrigin(osg::Image::BOTTOM_LEFT);
    return tile;
}

PieceRenderFn OneShotPieceRender()
{
    return [](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width, int height) {
        return RenderView(view, node, width, height, nullptr);
    };
}

PieceRenderFn ContextPieceRender(Vantrel::ContextRenderer& renderer)
{
    return [&renderer](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width, int height) {
        return Vantrel::RenderOrthographic(
            renderer, osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up), view.extent, node,
            true, static_cast<unsigned int>(width), static_cast<unsigned int>(height), TileClearColor());
    };
}

PieceOneDrawFn ContextPieceOneDraw(Vantrel::ContextRenderer& renderer)
{
    // A program per renderer: attaching one to a state set records that state set in the program.
    const osg::ref_ptr<osg::Program> program = Vantrel::GetColourAndHeightProgram();
    return [&renderer, program](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                int height) {
        osg::StateSet* state = node->getOrCreateStateSet();
        // A program already there (the height program, say) is put back after the draw.
        const osg::StateSet::RefAttributePair* pair = state->getAttributePair(osg::StateAttribute::PROGRAM);
        const osg::ref_ptr<osg::StateAttribute> previous = pair != nullptr ? pair->first : nullptr;
        const osg::StateAttribute::OverrideValue previousValue =
            pair != nullptr ? pair->second
                            : static_cast<osg::StateAttribute::OverrideValue>(osg::StateAttribute::ON);
        state->setAttributeAndModes(program.get(), osg::StateAttribute::ON);
        const Vantrel::SRenderedOutputs outputs = Vantrel::RenderOrthographicOutputs(
            renderer, osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up), view.extent, node,
            static_cast<unsigned int>(width), static_cast<unsigned int>(height), TileClearColor());
        if (previous.valid()) {
            state->setAttribute(previous.get(), previousValue);
        } else {
            state->removeAttribute(program.get());
        }
        return PiecePair{outputs.first, outputs.second};
    };
}

bool OneDrawGivesTheSamePixels(const osg::Node& node, const osg::Program* heightProgram)
{
    COneDrawCheck check(node, heightProgram);
    const_cast<osg::Node&>(node).accept(check);
    return check.Same();
}

osg::Vec4f ViewerDefaultClearColor() { return osg::Vec4f(0.2f, 0.2f, 0.4f, 1.0f); }

std::string PieceRenderFault(const osg::Image& colour, const osg::Image& heights)
{
    if (!IsRgba8(colour) || !IsRgba8(heights) || colour.s() != heights.s() || colour.t() != heights.t()) {
        return ConsoleText::kPieceShapesDiffer;
    }
    const SRgba clear = ToBytes(TileClearColor());
    const SRgba viewerDefault = ToBytes(ViewerDefaultClearColor());
    std::size_t drawn = 0;
    std::size_t colourDefault = 0;
    std::size_t colourWithoutHeights = 0;
    std::size_t heightsNotOpaque = 0;
    std::size_t heightsDefault = 0;
    for (int row = 0; row < heights.t(); ++row) {
        const unsigned char* height = heights.data(0, row);
        const unsigned char* pixel = colour.data(0, row);
        for (int column = 0; column < heights.s(); ++column, height += 4, pixel += 4) {
            if (SamePixel(height, clear)) {
                colourWithoutHeights += SamePixel(pixel, clear) ? 0 : 1;
                continue;
            }
            // The height program writes every fragment opaque; the viewer's default colour would
            // encode a height of about 2e12, far beyond any dataset's.
            heightsDefault += SamePixel(height, viewerDefault) ? 1 : 0;
            heightsNotOpaque += height[3] != 255 ? 1 : 0;
            ++drawn;
            colourDefault += SamePixel(pixel, viewerDefault) ? 1 : 0;
        }
    }
    std::string fault;
    const auto add = [&fault](std::size_t pixels, const char* what) {
        if (pixels > 0) {
            fault += (fault.empty() ? "" : "; ") + std::to_string(pixels) + what;
        }
    };
    add(colourWithoutHeights, ConsoleText::kPieceColourWithoutHeights);
    add(heightsNotOpaque, ConsoleText::kPieceHeightsNotOpaque);
    add(heightsDefault, ConsoleText::kPieceHeightsViewerDefault);
    if (drawn > 0 && colourDefault == drawn) {
        add(colourDefault, ConsoleText::kPieceColourViewerDefault);
    }
    return fault;
}

bool PiecesLookRendered(const osg::Image& colour, const osg::Image& heights)
{
    return PieceRenderFault(colour, heights).empty();
}

TileImages RenderCheckedTileImages(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                   int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                   const PieceRenderFn& render)
{
    return RenderCheckedTileImages(view, node, width, height, screen, heightProgram, render,
                                   PieceOneDrawFn());
}

TileImages RenderCheckedTileImages(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                   int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                   const PieceRenderFn& render, const PieceOneDrawFn& oneDraw)
{
    const PieceOneDrawFn* chosen = OneDrawFor(node, heightProgram, oneDraw);
    const std::vector<TilePiece> pieces = SplitTileIntoPieces(width, height, screen);
    if (pieces.empty()) {
        return {};
    }
    const bool whole = pieces.size() == 1;
    TileImages tile;
    if (!whole) {
        // The renderer would shrink a tile larger than the screen; render it piece by piece
        // instead, so the image keeps one pixel per grid cell.
        tile.colour = CreateClearTileImage(width, height);
        tile.heights = CreateClearTileImage(width, height);
        if (!tile.colour.valid() || !tile.heights.valid()) {
            TileImages failed;
            failed.outOfMemory = TileImageAddressable(width, height);
            return failed;
        }
    }
    bool heightsMissing = false;
    for (const TilePiece& piece : pieces) {
        const TileView pieceView = whole ? view : PieceView(view, width, height, piece);
        PiecePair pair;
        std::string fault;
        if (!RenderCheckedPiecePair(pieceView, node, piece.width, piece.height, heightProgram, render, chosen,
                                    pair, fault)) {
            TileImages failed;
            failed.failedCheck = true;
            failed.checkFault = fault;
            return failed;
        }
        if (!pair.colour.valid() || (!whole && !IsRgba8(*pair.colour))) {
            return {};
        }
        heightsMissing = heightsMissing || !pair.heights.valid() || (!whole && !IsRgba8(*pair.heights));
        if (whole) {
            tile.colour = pair.colour;
            tile.heights = pair.heights;
        } else {
            PastePiece(*tile.colour, *pair.colour, piece);
            if (!heightsMissing) {
                PastePiece(*tile.heights, *pair.heights, piece);
            }
        }
    }
    if (!whole) {
        tile.colour->setOrigin(osg::Image::BOTTOM_LEFT);
        tile.heights->setOrigin(osg::Image::BOTTOM_LEFT);
    }
    if (heightsMissing) {
        tile.heights = nullptr;
    }
    return tile;
}

ETileBands RenderCheckedTileBands(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                  int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                  const PieceRenderFn& render, const TileBandFn& band,
                                  std::string* checkFault)
{
    return RenderCheckedTileBands(view, node, width, height, screen, heightProgram, render, PieceOneDrawFn(),
                                  band, checkFault);
}

namespace {

// Rows of a band handed on at a time: about 1 MiB of colour, at least one row.
int BandSliceRows(int width, int bandHeight)
{
    const std::int64_t rowBytes = std::int64_t{std::max(1, width)} * 4;
    return static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 20) / rowBytes, 1, bandHeight));
}

// Band rows `low` up to `high` (counted from the band's bottom) of the pieces of one row, laid side
// by side in a fresh image of the tile's width, the clear colour where no piece reaches.
osg::ref_ptr<osg::Image> SliceOfPieces(const std::vector<TilePiece>& pieces,
                                       const std::vector<osg::Image*>& images, int width, int low, int high)
{
    const osg::ref_ptr<osg::Image> slice = CreateClearTileImage(width, high - low);
    if (!slice.valid()) {
        return slice;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const osg::Image& image = *images[i];
        const int columns = std::min({pieces[i].width, image.s(), width - pieces[i].column});
        const int rows = std::min({pieces[i].height, image.t()});
        for (int row = low; row < std::min(high, rows); ++row) {
            std::memcpy(slice->data(pieces[i].column, row - low), image.data(0, row),
                        static_cast<std::size_t>(columns) * 4);
        }
    }
    slice->setOrigin(osg::Image::BOTTOM_LEFT);
    return slice;
}

// Hands one row of rendered pieces on in slices of whole rows from its top down. The pieces' own
// images are the only copy of the row: a band of the tile's width is never put together whole.
ETileBands HandRowOfPiecesOn(const std::vector<TilePiece>& pieces, const std::vector<PiecePair>& pairs,
                             int width, int bandHeight, bool withHeights, const TileBandFn& band)
{
    std::vector<osg::Image*> colours;
    std::vector<osg::Image*> heights;
    for (const PiecePair& pair : pairs) {
        colours.push_back(pair.colour.get());
        heights.push_back(pair.heights.get());
    }
    const int sliceRows = BandSliceRows(width, bandHeight);
    for (int high = bandHeight; high > 0; high -= sliceRows) {
        const int low = std::max(0, high - sliceRows);
        const osg::ref_ptr<osg::Image> colour = SliceOfPieces(pieces, colours, width, low, high);
        const osg::ref_ptr<osg::Image> height =
            withHeights ? SliceOfPieces(pieces, heights, width, low, high) : nullptr;
        if (!colour.valid() || (withHeights && !height.valid())) {
            return TileImageAddressable(width, high - low) ? ETileBands::OutOfMemory : ETileBands::Failed;
        }
        if (!band(*colour, height.get())) {
            return ETileBands::Failed;
        }
    }
    return ETileBands::Rendered;
}

}  // namespace

ETileBands RenderCheckedTileBands(const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                  int height, Platform::ScreenSize screen, osg::Program* heightProgram,
                                  const PieceRenderFn& render, const PieceOneDrawFn& oneDraw,
                                  const TileBandFn& band, std::string* checkFault)
{
    const PieceOneDrawFn* chosen = OneDrawFor(node, heightProgram, oneDraw);
    const std::vector<TilePiece> pieces = SplitTileIntoPieces(width, height, screen);
    bool heightsMissing = false;
    // The pieces come bottom row first; the rows are taken from the last back.
    std::size_t rowEnd = pieces.size();
    while (rowEnd > 0) {
        const int row = pieces[rowEnd - 1].row;
        std::size_t rowBegin = rowEnd - 1;
        while (rowBegin > 0 && pieces[rowBegin - 1].row == row) {
            --rowBegin;
        }
        const int bandHeight = pieces[rowBegin].height;
        if (!TileImageAddressable(width, bandHeight)) {
            return ETileBands::Failed;
        }
        std::vector<TilePiece> rowPieces;
        std::vector<PiecePair> pairs;
        for (std::size_t i = rowBegin; i < rowEnd; ++i) {
            const TilePiece& piece = pieces[i];
            PiecePair pair;
            std::string fault;
            if (!RenderCheckedPiecePair(PieceView(view, width, height, piece), node, piece.width,
                                        piece.height, heightProgram, render, chosen, pair, fault)) {
                if (checkFault != nullptr) {
                    *checkFault = fault;
                }
                return ETileBands::FailedCheck;
            }
            if (!pair.colour.valid() || !IsRgba8(*pair.colour)) {
                return ETileBands::Failed;
            }
            heightsMissing = heightsMissing || !pair.heights.valid() || !IsRgba8(*pair.heights);
            // Its place in the band: the same columns, from the band's first row.
            rowPieces.push_back(TilePiece{piece.column, 0, piece.width, piece.height});
            pairs.push_back(std::move(pair));
        }
        const ETileBands handed =
            HandRowOfPiecesOn(rowPieces, pairs, width, bandHeight, !heightsMissing, band);
        if (handed != ETileBands::Rendered) {
            return handed;
        }
        rowEnd = rowBegin;
    }
    return pieces.empty() ? ETileBands::Failed : ETileBands::Rendered;
}

std::string TileLeftOutWarning(const std::string& stem, const std::string& checkFault)
{
    return ConsoleText::kTileLeftOut + stem + (checkFault.empty() ? "" : " (" + checkFault + ")");
}

std::string TileOutOfMemoryWarning(const std::string& stem) { return ConsoleText::kTileOutOfMemory + stem; }

std::string TileWithoutImageWarning(const std::string& stem) { return ConsoleText::kTileWithoutImage + stem; }

std::string TilesLeftOutWarning(std::size_t count)
{
    return std::to_string(count) + ConsoleText::kTilesLeftOut;
}

void RenderTileGroup(const std::vector<std::string>& files, const osg::ref_ptr<osg::Node>& node,
                     const osg::BoundingBox& box, double resolution, const std::string& outputFolder,
                     Platform::ScreenSize screen, osg::Program* heightProgram, const PieceRenderFn& render,
                     const TileAdmission& admission, const TileGroupIo& io)
{
    RenderTileGroup(files, node, box, resolution, outputFolder, screen, heightProgram, render,
                    PieceOneDrawFn(), admission, io);
}

void RenderTileGroup(const std::vector<std::string>& files, const osg::ref_ptr<osg::Node>& node,
                     const osg::BoundingBox& box, double resolution, const std::string& outputFolder,
                     Platform::ScreenSize screen, osg::Program* heightProgram, const PieceRenderFn& render,
                     const PieceOneDrawFn& oneDraw, const TileAdmission& admission, const TileGroupIo& io)
{
    TileRect rect;
    if (!AdmitTile(files, node.valid(), box, resolution, admission, rect)) {
        return;
    }
    const std::string stem = OutputNames::kTempFolder + FormatTileKey(rect);
    io.addEntry(stem, rect);
    const TileView view = ComputeTileView(admission.frame, box, rect, resolution);
    const std::string colourPath = outputFolder + stem + OutputNames::kColourTileSuffix;
    const std::string heightPath = outputFolder + stem + OutputNames::kHeightTileSuffix;
    try {
        RenderAdmittedTile(view, node, rect, stem, colourPath, heightPath, screen, heightProgram, render,
                           oneDraw, admission, io);
    } catch (const std::bad_alloc&) {
        // Whatever the tile held has been freed on the way out: its partial files are removed and
        // the next group starts afresh.
        LeaveTileOut(stem, TileOutOfMemoryWarning(stem), admission, io);
    }
}

void RenderTileImages(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                      std::string outputFolder, const ProgressFn& progress, const WarningFn& warning,
                      const TileAdmission& admission)
{
    const std::size_t total = leafGroups.size();
    ReportProgress(progress, EOrthophotoStage::RenderTiles, 0, total);
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Vantrel::RenderPieceLimit();
    const PieceRenderFn render = OneShotPieceRender();
    std::size_t done = 0;
    std::size_t leftOut = 0;
    TileGroupIo io;
    io.addEntry = [&index](const std::string& stem, const TileRect& rect) { index[stem] = rect; };
    io.leaveOut = [&leftOut, &warning](const std::string&, const std::string& line) {
        ++leftOut;
        if (warning) {
            warning(line);
        }
    };
    io.writeImage = [&admission](osg::ref_ptr<osg::Image> image, const std::string& path) {
        WriteTileImage(*image, path, admission);
    };
    for (const std::vector<std::string>& group : leafGroups) {
        ++done;
        const osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
        const osg::BoundingBox box = node.valid() ? Vantrel::ComputeBoundingBox(node) : osg::BoundingBox();
        RenderTileGroup(group, node, box, resolution, outputFolder, screen, heightProgram.get(), render,
                        admission, io);
        ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
    }
    if (leftOut > 0 && warning) {
        warning(TilesLeftOutWarning(leftOut));
    }
    // The graphics driver may have pinned this thread to one processor while it rendered; the
    // stages after this one (the GeoTIFF writer's compression threads among them) size their
    // work by the processors the thread may use.
    Platform::RunOnAllUsableProcessors();
    Platform::ReleaseFreedMemory();
}

}  // namespace DataCompiler
