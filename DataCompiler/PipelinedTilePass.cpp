#include "DataCompiler/PipelinedTilePass.h"

#include <algorithm>
#include <osg/Program>
#include <osg/StateSet>
#include <thread>

#include "DataCompiler/ImageWriterPool.h"
#include "DataCompiler/OrderedPrefetcher.h"
#include "DataCompiler/OutputNames.h"
#include "Platform/Platform.h"
#include "Render/RenderToTexture.h"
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

}  // namespace

TilePassPipeline DefaultTilePassPipeline()
{
    const unsigned int hardware = Platform::UsableProcessorCount();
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
                               const TilePassPipeline& pipeline, const TileAdmission& admission)
{
    const std::size_t total = leafGroups.size();
    ReportProgress(progress, EOrthophotoStage::RenderTiles, 0, total);
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Platform::DesktopSize();

    // Declared before the loaders so they stop first: nothing is loaded for a pass that ends.
    ImageWriterPool writers(pipeline.writers, pipeline.imagesPerWriter,
                            OptionsWithPngCompression(pipeline.pngCompression),
                            [&admission](const std::string& path, bool written) {
                                RecordTileImageWrite(admission, path, written);
                            });
    OrderedPrefetcher<LoadedGroup> loader(
        total, [&leafGroups](std::size_t i) { return LoadGroup(leafGroups[i]); }, pipeline.loaders,
        pipeline.groupsAhead);
    // One renderer for the whole pass: its construction resets the shared machinery, and the
    // first render builds it for all the others.
    Vantrel::CRenderToTexture renderer;

    for (std::size_t done = 1; done <= total; ++done) {
        LoadedGroup group = loader.Take(done - 1);
        TileRect rect;
        if (!AdmitTile(leafGroups[done - 1], group.node.valid(), group.box, resolution, admission, rect)) {
            ReportProgress(progress, EOrthophotoStage::RenderTiles, done, total);
            continue;
        }
        const std::string stem = OutputNames::kTempFolder + FormatTileKey(rect);
        index[stem] = rect;

        const TileView view = ComputeTileView(group.box);
        osg::ref_ptr<osg::Image> colour =
            RenderTileView(view, group.node, rect.width, rect.height, screen, &renderer);
        if (colour.valid()) {
            writers.Submit(colour, outputFolder + stem + OutputNames::kColourTileSuffix);
            colour = nullptr;
            group.node->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(),
                                                                    osg::StateAttribute::ON);
            osg::ref_ptr<osg::Image> heights =
                RenderTileView(view, group.node, rect.width, rect.height, screen, &renderer);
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
