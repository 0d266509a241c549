#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <osgDB/FileNameUtils>
#include <string>
#include <utility>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/GeoTiffExport.h"
#include "DataCompiler/ImageFormats.h"
#include "DataCompiler/LeafCollection.h"
#include "DataCompiler/MetadataReader.h"
#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/MosaicStitching.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/PipelinedStitching.h"
#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/TileRendering.h"
#include "FileSystem/FileSystem.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"

namespace DataCompiler {
namespace {

// Progress lines go to standard output, each ended and flushed at once.
void PrintProgressLine(const char* text) { std::cout << Platform::ToConsoleEncoding(text) << std::endl; }

// Every pixel position divides by the resolution: zero, a negative or a non-finite value would
// make every rectangle meaningless (and its conversion to int undefined).
bool IsUsableResolution(double resolution) { return resolution > 0.0 && std::isfinite(resolution); }

void WarnIfPastFormatLimit(const std::function<void(const std::string&)>& warning,
                           const std::string& fileName, const std::string& extension, std::int64_t width,
                           std::int64_t height)
{
    const std::string problem = ImageSizeProblem(extension, width, height);
    if (!problem.empty()) {
        warning(std::string(ConsoleText::kImageTooLarge) + "\"" + fileName + "\" (" + problem + ")");
    }
}

// The writers leave out images too large for their format (the tile images are PNG); the caller
// learns which, one warning per file.
void WarnOfImagesPastFormatLimits(const TileIndex& index, const BlockBoxes& blockBoxes, double resolution,
                                  const std::string& imageExtension,
                                  const std::function<void(const std::string&)>& warning)
{
    if (!warning) {
        return;
    }
    for (const auto& [stem, rect] : index) {
        for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
            WarnIfPastFormatLimit(warning, stem + suffix, osgDB::getLowerCaseFileExtension(suffix),
                                  rect.width, rect.height);
        }
    }
    for (std::size_t n = 0; n < blockBoxes.size(); ++n) {
        BlockFrame frame;
        // A block without a frame writes no image at all.
        if (ComputeBlockFrame(blockBoxes[n], resolution, frame)) {
            WarnIfPastFormatLimit(warning, std::to_string(n) + OutputNames::kBlockImageInfix + imageExtension,
                                  imageExtension, frame.width, frame.height);
        }
    }
}

}  // namespace

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary)
{
    ObliquePhotography2OrthophotoMap(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                     std::move(imageExtension), removeTemporary, SOrthophotoOptions{});
}

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary, const SOrthophotoOptions& options)
{
    if (!IsUsableResolution(resolution)) {
        return;
    }
    if (!Platform::PathExists(dataFolder)) {
        return;
    }
    const std::string tempFolder = outputFolder + OutputNames::kTempFolderCreate;
    if (!Platform::PathExists(tempFolder)) {
        FileSystem::MakeDirectory(tempFolder);
    }

    std::string srs;
    std::string srsOrigin;
    ReadModelMetadata(srs, srsOrigin, dataFolder + OutputNames::kMetadataFile);
    dataFolder += OutputNames::kTilesFolder;

    PrintProgressLine(ConsoleText::kCollectingLeaves);
    LeafGroups leafGroups;
    CollectLeafGroups(leafGroups, dataFolder, options.progress);

    PrintProgressLine(ConsoleText::kTakingPictures);
    TileIndex index;
    if (options.straightforward) {
        RenderTileImages(index, leafGroups, resolution, outputFolder, options.progress, options.warning);
    } else {
        RenderTileImagesPipelined(index, leafGroups, resolution, outputFolder, options.progress,
                                  DefaultTilePassPipeline(), options.warning);
    }

    PrintProgressLine(ConsoleText::kStitchingImages);
    BlockBoxes blockBoxes;
    BlockTiles blockTiles;
    LayoutMosaicBlocks(blockBoxes, blockTiles, index, resolution, maxImageSize);
    WarnOfImagesPastFormatLimits(index, blockBoxes, resolution, imageExtension, options.warning);
    // The GeoTIFF writer, when asked for, sees every mosaic right after its pass.
    std::unique_ptr<GeoTiffWriter> geoTiff;
    MosaicSink geoTiffSink;
    std::unique_ptr<MosaicBandSink> geoTiffBands;
    if (options.writeGeoTiff) {
        geoTiff = std::make_unique<GeoTiffWriter>(outputFolder, resolution, srs, srsOrigin, options.warning);
        geoTiffSink = geoTiff->MakeSink();
        geoTiffBands = geoTiff->MakeBandSink();
    }
    const MosaicSink* sink = geoTiff ? &geoTiffSink : nullptr;
    // The stage starts now, so its time counts from here rather than from the first block's end.
    ReportProgress(options.progress, EOrthophotoStage::StitchBlocks, 0, std::min(blockBoxes.size(), blockTiles.size()));
    if (options.straightforward) {
        StitchMosaicBlocks(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension, srs,
                           srsOrigin, options.progress, sink);
    } else {
        StitchPipeline pipeline = DefaultStitchPipeline();
        pipeline.pngCompression = options.pngCompression;
        StitchMosaicBlocksPipelined(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension, srs,
                                    srsOrigin, options.progress, sink, pipeline, geoTiffBands.get());
    }
    if (geoTiff) {
        geoTiff->Finish(options.progress);
    }

    if (removeTemporary) {
        FileSystem::Remove(outputFolder + OutputNames::kTempFolderRemove);
    }
    PrintProgressLine(ConsoleText::kFinished);
}

}  // namespace DataCompiler
