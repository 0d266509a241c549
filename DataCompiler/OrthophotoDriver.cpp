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
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/PipelinedStitching.h"
#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/RunRecorder.h"
#include "DataCompiler/TileRendering.h"
#include "FileSystem/FileSystem.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"

namespace DataCompiler {
namespace {

// The least budget a tile image gets, whatever the size limit of the blocks.
constexpr std::uint64_t kLeastTileMemoryBudget = std::uint64_t{256} << 20;
// Block images of the size limit that one tile image may take.
constexpr std::uint64_t kTileBudgetInBlocks = 4;
constexpr std::uint64_t kBytesPerPixel = 4;

// Progress lines go to standard output, each ended and flushed at once.
void PrintProgressLine(const char* text) { std::cout << Platform::ToConsoleEncoding(text) << std::endl; }

// Every pixel position divides by the resolution: zero, a negative or a non-finite value would
// make every rectangle meaningless (and its conversion to int undefined).
bool IsUsableResolution(double resolution) { return resolution > 0.0 && std::isfinite(resolution); }

// The warning for an image past its format's limits, or empty when it is within them.
std::string FormatLimitWarning(const std::string& fileName, const std::string& extension, std::int64_t width,
                               std::int64_t height)
{
    const std::string problem = ImageSizeProblem(extension, width, height);
    return problem.empty() ? problem
                           : std::string(ConsoleText::kImageTooLarge) + "\"" + fileName + "\" (" + problem + ")";
}

// The writers leave out images too large for their format (the tile images are PNG); the caller
// learns which, one warning per file, and the report gives it as the reason a block image is missing.
void WarnOfImagesPastFormatLimits(const TileIndex& index, const BlockBoxes& blockBoxes, double resolution,
                                  const std::string& outputFolder, const std::string& imageExtension,
                                  const std::function<void(const std::string&)>& warning, CRunRecorder& recorder)
{
    const auto warn = [&warning](const std::string& message) {
        if (warning && !message.empty()) {
            warning(message);
        }
    };
    for (const auto& [stem, rect] : index) {
        for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
            warn(FormatLimitWarning(stem + suffix, osgDB::getLowerCaseFileExtension(suffix), rect.width,
                                    rect.height));
        }
    }
    for (std::size_t n = 0; n < blockBoxes.size(); ++n) {
        BlockFrame frame;
        // A block without a frame writes no image at all.
        if (ComputeBlockFrame(blockBoxes[n], resolution, frame)) {
            const std::string name = std::to_string(n) + OutputNames::kBlockImageInfix + imageExtension;
            const std::string message = FormatLimitWarning(name, imageExtension, frame.width, frame.height);
            if (!message.empty()) {
                recorder.NoteFailure(outputFolder + name, message);
            }
            warn(message);
        }
    }
}

// The caller's progress, with the count of tiles left out so far.
ProgressFn CountingLeftOutTiles(const ProgressFn& progress, const CRunRecorder& recorder)
{
    if (!progress) {
        return {};
    }
    return [&progress, &recorder](const SOrthophotoProgress& step) {
        SOrthophotoProgress counted = step;
        counted.leftOut = recorder.TilesLeftOut();
        progress(counted);
    };
}

// Once every write is done: each block's files are all new, or the report says which are not
// (an older file standing beside new ones is removed), and the run's own files are there.
void SettleOutputs(CRunRecorder& recorder, const BlockBoxes& blockBoxes, const std::string& outputFolder,
                   const std::string& imageExtension, bool geoTiff)
{
    bool anyBlock = false;
    for (std::size_t n = 0; n < blockBoxes.size(); ++n) {
        // The one empty block of an empty map has no frame and no files.
        if (!blockBoxes[n].valid()) {
            continue;
        }
        anyBlock = true;
        std::vector<std::string> paths;
        std::vector<BlockOutputFile> files;
        for (const std::string& name : OutputNames::BlockFileNames(n, imageExtension, geoTiff)) {
            paths.push_back(outputFolder + name);
            const std::string failure = recorder.FailureOf(paths.back());
            files.push_back(BlockOutputFile{paths.back(), recorder.WasWritten(paths.back()),
                                            failure.empty() ? recorder.BlockFailure(n) : failure});
        }
        const std::vector<SFileProblem> problems = SettleBlockFiles(files);
        for (const SFileProblem& problem : problems) {
            recorder.OutputFailed(problem.path, problem.reason);
        }
        if (problems.empty()) {
            recorder.BlockWritten(n, std::move(paths));
        }
    }
    std::vector<std::string> runFiles{outputFolder + OutputNames::kReportFile};
    if (geoTiff && anyBlock) {
        runFiles.push_back(outputFolder + OutputNames::kOrthoVrtFile);
        runFiles.push_back(outputFolder + OutputNames::kDsmVrtFile);
    }
    for (const std::string& path : runFiles) {
        if (!recorder.WasWritten(path)) {
            recorder.OutputFailed(path, ConsoleText::kOutputNotWritten);
        }
    }
}

}  // namespace

std::uint64_t DefaultTileMemoryBudget(unsigned int maxImageSize)
{
    const std::uint64_t side = maxImageSize;
    return std::max(kLeastTileMemoryBudget, kTileBudgetInBlocks * side * side * kBytesPerPixel);
}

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
    SOrthophotoReport ignored;
    ObliquePhotography2OrthophotoMap(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                     std::move(imageExtension), removeTemporary, options, ignored);
}

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension, bool removeTemporary,
                                      const SOrthophotoOptions& options, SOrthophotoReport& report)
{
    report = SOrthophotoReport{};
    if (!IsUsableResolution(resolution)) {
        report.notStarted = ConsoleText::kUnusableResolution;
        return;
    }
    if (!Platform::PathExists(dataFolder)) {
        report.notStarted = ConsoleText::kNoDataset + dataFolder;
        return;
    }
    const std::string tempFolder = outputFolder + OutputNames::kTempFolderCreate;
    if (!Platform::PathExists(tempFolder)) {
        FileSystem::MakeDirectory(tempFolder);
    }
    // One run per output folder: a second would share, and remove, the first one's tile images.
    // Where the folder cannot be locked at all (a file system without locks) the run goes on.
    std::unique_ptr<Platform::FolderLock> lock;
    if (Platform::LockFolder(outputFolder, Platform::ELockMode::Exclusive, lock) == Platform::ELockResult::Busy) {
        report.notStarted = ConsoleText::kOutputFolderBusy + outputFolder;
        return;
    }
    CRunRecorder recorder(options.warning);
    const ProgressFn progress = CountingLeftOutTiles(options.progress, recorder);

    std::string srs;
    std::string srsOrigin;
    ReadModelMetadata(srs, srsOrigin, dataFolder + OutputNames::kMetadataFile);
    dataFolder += OutputNames::kTilesFolder;

    PrintProgressLine(ConsoleText::kCollectingLeaves);
    LeafGroups leafGroups;
    CollectLeafGroups(leafGroups, dataFolder, progress);

    PrintProgressLine(ConsoleText::kTakingPictures);
    TileIndex index;
    TileAdmission admission;
    admission.budgetBytes =
        options.tileMemoryBudget > 0 ? options.tileMemoryBudget : DefaultTileMemoryBudget(maxImageSize);
    admission.recorder = &recorder;
    if (options.straightforward) {
        RenderTileImages(index, leafGroups, resolution, outputFolder, progress, options.warning, admission);
    } else {
        RenderTileImagesPipelined(index, leafGroups, resolution, outputFolder, progress, DefaultTilePassPipeline(),
                                  options.warning, admission);
    }
    recorder.DeliverWarnings();

    PrintProgressLine(ConsoleText::kStitchingImages);
    BlockBoxes blockBoxes;
    BlockTiles blockTiles;
    LayoutMosaicBlocks(blockBoxes, blockTiles, index, resolution, maxImageSize);
    WarnOfImagesPastFormatLimits(index, blockBoxes, resolution, outputFolder, imageExtension, options.warning,
                                 recorder);
    // The GeoTIFF writer, when asked for, sees every mosaic right after its pass.
    std::unique_ptr<GeoTiffWriter> geoTiff;
    MosaicSink geoTiffSink;
    std::unique_ptr<MosaicBandSink> geoTiffBands;
    if (options.writeGeoTiff) {
        geoTiff = std::make_unique<GeoTiffWriter>(outputFolder, resolution, srs, srsOrigin, options.warning,
                                                  &recorder);
        geoTiffSink = geoTiff->MakeSink();
        geoTiffBands = geoTiff->MakeBandSink();
    }
    const MosaicSink* sink = geoTiff ? &geoTiffSink : nullptr;
    // The stage starts now, so its time counts from here rather than from the first block's end.
    ReportProgress(progress, EOrthophotoStage::StitchBlocks, 0, std::min(blockBoxes.size(), blockTiles.size()));
    if (options.straightforward) {
        StitchMosaicBlocks(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension, srs, srsOrigin,
                           progress, sink, nullptr, &recorder);
    } else {
        StitchPipeline pipeline = DefaultStitchPipeline();
        pipeline.pngCompression = options.pngCompression;
        StitchMosaicBlocksPipelined(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension, srs,
                                    srsOrigin, progress, sink, pipeline, &recorder, geoTiffBands.get());
    }
    if (geoTiff) {
        geoTiff->Finish(progress);
    }
    recorder.DeliverWarnings();
    SettleOutputs(recorder, blockBoxes, outputFolder, imageExtension, options.writeGeoTiff);
    report = recorder.TakeReport();
    report.started = true;
    report.groups = leafGroups.size();

    if (removeTemporary) {
        FileSystem::Remove(outputFolder + OutputNames::kTempFolderRemove);
    }
    PrintProgressLine(ConsoleText::kFinished);
}

}  // namespace DataCompiler
