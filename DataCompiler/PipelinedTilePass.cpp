#include "DataCompiler/PipelinedTilePass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <osg/Program>
#include <osg/StateSet>
#include <thread>

#include "DataCompiler/ImageWriterPool.h"
#include "DataCompiler/OrderedPrefetcher.h"
#include "DataCompiler/OutputNames.h"
#include "Render/OrthographicRender.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// A leaf group as the renderer needs it: its node (null when nothing loaded) and bounds.
struct LoadedGroup {
    osg::ref_ptr<osg::Node> node;
    osg::BoundingBox box;
};

LoadedGroup LoadGroup(const std::vector<std::string>& group)
{
    LoadedGroup loaded;
    loaded.node = Vantrel::ReadNodeFiles(group);
    if (loaded.node.valid()) {
        loaded.box = Vantrel::ComputeBoundingBox(loaded.node);
    }
    return loaded;
}

bool IsRgbaBytes(const osg::Image& image)
{
    return image.getPixelFormat() == GL_RGBA && image.getDataType() == GL_UNSIGNED_BYTE &&
           image.data() != nullptr;
}

void PastePiece(osg::Image& tile, const osg::Image& pieceImage, const TilePiece& piece)
{
    const int columns = std::min({piece.width, pieceImage.s(), tile.s() - piece.column});
    const int rows = std::min({piece.height, pieceImage.t(), tile.t() - piece.row});
    for (int row = 0; row < rows; ++row) {
        std::memcpy(tile.data(piece.column, piece.row + row), pieceImage.data(0, row),
                    static_cast<std::size_t>(columns) * 4);
    }
}

osg::ref_ptr<osg::Image> RenderView(Vantrel::CRenderToTexture& renderer, const TileView& view,
                                    const osg::ref_ptr<osg::Node>& node, int width, int height)
{
    return Vantrel::RenderOrthographic(
        renderer, osg::Vec3d(view.eye), osg::Vec3d(view.center), osg::Vec3d(view.up), view.extent, node, true,
        static_cast<unsigned int>(width), static_cast<unsigned int>(height), TileClearColor());
}

osg::ref_ptr<osg::Image> RenderTileViewThrough(Vantrel::CRenderToTexture& renderer, const TileView& view,
                                               const osg::ref_ptr<osg::Node>& node, int width, int height,
                                               Platform::ScreenSize screen)
{
    const std::vector<TilePiece> pieces = SplitTileIntoPieces(width, height, screen);
    if (pieces.size() == 1) {
        return RenderView(renderer, view, node, width, height);
    }
    osg::ref_ptr<osg::Image> tile = CreateClearTileImage(width, height);
    if (!tile.valid()) {
        return {};
    }
    for (const TilePiece& piece : pieces) {
        osg::ref_ptr<osg::Image> pieceImage =
            RenderView(renderer, PieceView(view, width, height, piece), node, piece.width, piece.height);
        if (!pieceImage.valid() || !IsRgbaBytes(*pieceImage)) {
            return {};
        }
        PastePiece(*tile, *pieceImage, piece);
    }
    tile->setOrigin(osg::Image::BOTTOM_LEFT);
    return tile;
}

}  // namespace

TilePassPipeline DefaultTilePassPipeline()
{
    const unsigned int hardware = std::max(1u, std::thread::hardware_concurrency());
    // The caller's thread renders. A few loaders and writers keep up with it; more only take
    // cores from a software rasteriser's own threads.
    const std::size_t helpers = std::clamp<std::size_t>(hardware / 4, 1, 4);
    TilePassPipeline pipeline;
    pipeline.loaders = helpers;
    pipeline.groupsAhead = 4;
    pipeline.writers = helpers;
    pipeline.imagesPerWriter = 2;
    pipeline.pngCompression = 1;
    return pipeline;
}

void RenderTileImagesPipelined(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                               std::string outputFolder, const ProgressFn& progress,
                               const TilePassPipeline& pipeline)
{
    const std::size_t total = leafGroups.size();
    ReportProgress(progress, EOrthophotoStage::RenderTiles, 0, total);
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Platform::DesktopSize();

    // Declared before the loaders so they stop first: nothing is loaded for a pass that ends.
    ImageWriterPool writers(pipeline.writers, pipeline.imagesPerWriter,
                            OptionsWithPngCompression(pipeline.pngCompression));
    OrderedPrefetcher<LoadedGroup> loader(
        total, [&leafGroups](std::size_t i) { return LoadGroup(leafGroups[i]); }, pipeline.loaders,
        pipeline.groupsAhead);
    // One renderer for the whole pass: its construction resets the shared machinery, and the
    // first render builds it for all the others.
    Vantrel::CRenderToTexture renderer;

    for (std::size_t done = 1; done <= total; ++done) {
        LoadedGroup group = loader.Take(done - 1);
        TileRect rect;
        if (!group.node.valid() || !ComputeTileRect(group.box, resolution, rect)) {
            ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
            continue;
        }
        const std::string stem = OutputNames::kTempFolder + FormatTileKey(rect);
        index[stem] = rect;

        const TileView view = ComputeTileView(group.box);
        osg::ref_ptr<osg::Image> colour =
            RenderTileViewThrough(renderer, view, group.node, rect.width, rect.height, screen);
        if (colour.valid()) {
            writers.Submit(colour, outputFolder + stem + OutputNames::kColourTileSuffix);
            colour = nullptr;
            group.node->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(),
                                                                    osg::StateAttribute::ON);
            osg::ref_ptr<osg::Image> heights =
                RenderTileViewThrough(renderer, view, group.node, rect.width, rect.height, screen);
            if (heights.valid()) {
                writers.Submit(heights, outputFolder + stem + OutputNames::kHeightTileSuffix);
            }
        }
        ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
    }
    // Every tile image is on disk before the pass returns: stitching reads them next.
    writers.Finish();
}

}  // namespace DataCompiler
