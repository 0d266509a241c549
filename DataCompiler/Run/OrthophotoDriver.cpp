#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <osgDB/FileNameUtils>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/ImageFormats.h"
#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/Progress.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/DatasetTiles.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/Dataset/MetadataReader.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "DataCompiler/MapPage/MapPageFiles.h"
#include "DataCompiler/MapPage/MapTiles.h"
#include "DataCompiler/Outputs/BlockOutputs.h"
#include "DataCompiler/Outputs/BlockSidecars.h"
#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Outputs/Georeference.h"
#include "DataCompiler/Outputs/MosaicGeoTiffs.h"
#include "DataCompiler/Run/RenderedGroups.h"
#include "DataCompiler/Run/RunFolder.h"
#include "DataCompiler/Run/RunPlan.h"
#include "DataCompiler/Run/TileIndexPart.h"
#include "DataCompiler/Stitching/BlockRecords.h"
#include "DataCompiler/Stitching/MosaicLayout.h"
#include "DataCompiler/Stitching/MosaicStitching.h"
#include "DataCompiler/Stitching/PipelinedStitching.h"
#include "DataCompiler/TilePass/PipelinedTilePass.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "FileSystem/FileSystem.h"
#include "Platform/Platform.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// The plain entry point prints its progress lines on standard output, each ended and flushed at
// once; the extended ones hand them to the host's callback and print nothing.
void AnnounceStage(const SRunPlan& plan, const char* text)
{
    if (plan.printsProgressLines) {
        std::cout << Platform::ToConsoleEncoding(text) << std::endl;
    } else if (plan.options->progressLine) {
        plan.options->progressLine(Platform::ToConsoleEncoding(text));
    }
}

// The warning for an image past its format's limits, or empty when it is within them.
std::string FormatLimitWarning(const std::string& fileName, const std::string& extension, std::int64_t width,
                               std::int64_t height)
{
    const std::string problem = ImageSizeProblem(extension, width, height);
    return problem.empty()
               ? problem
               : std::string(ConsoleText::kImageTooLarge) + "\"" + fileName + "\" (" + problem + ")";
}

// The writers leave out images too large for their format (the tile images are PNG); the caller
// learns which, one warning per file, and the report gives it as the reason a block image is missing.
void WarnOfImagesPastFormatLimits(const SRunPlan& plan, const TileIndex& index, CRunRecorder& recorder)
{
    const auto warn = [&plan](const std::string& message) {
        if (!message.empty()) {
            plan.diagnostics->Warn(EWarningCode::ImageTooLarge, message);
        }
    };
    for (const auto& [stem, rect] : index) {
        for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
            warn(FormatLimitWarning(stem + suffix, osgDB::getLowerCaseFileExtension(suffix), rect.width,
                                    rect.height));
        }
    }
    for (std::size_t n = 0; n < plan.blocks.size(); ++n) {
        const SPlannedBlock& block = plan.blocks[n];
        // A block without a frame writes no image at all.
        if (!block.fitsWhole) {
            continue;
        }
        const std::string name = std::to_string(n) + OutputNames::kBlockImageInfix + plan.imageExtension;
        const std::string message =
            FormatLimitWarning(name, plan.imageExtension, block.frame.width, block.frame.height);
        if (!message.empty()) {
            recorder.NoteFailure(plan.outputFolder + name, message);
        }
        warn(message);
    }
}

bool IsObliqueRun(const SRunPlan& plan) { return plan.options->view.direction != EViewDirection::Vertical; }

// GDAL's virtual mosaics take north-up sources only: the vertical map's GeoTIFFs, and of the
// oblique views only the north view's (the others are rotated or flipped on the plane).
bool HasVirtualMosaics(const SRunPlan& plan)
{
    return IsObliqueRun(plan) ? plan.options->view.direction == EViewDirection::North
                              : plan.options->writeGeoTiff;
}

// Once every write is done: each block's files are all new, or the report says which are not
// (an older file standing beside new ones is removed), and the run's own files are there.
// With `only`, just the blocks it marks, and not the map's own files: a slice of the blocks.
void SettleOutputs(const SRunPlan& plan, CRunRecorder& recorder, bool projectionFiles,
                   const std::vector<bool>* only = nullptr)
{
    const std::string& outputFolder = plan.outputFolder;
    const bool geoTiff = plan.options->writeGeoTiff;
    bool anyBlock = false;
    for (std::size_t n = 0; n < plan.blocks.size(); ++n) {
        // The one empty block of an empty map has no frame and no files.
        if (!plan.blocks[n].box.valid() || (only != nullptr && !(*only)[n])) {
            continue;
        }
        anyBlock = true;
        std::vector<std::string> paths;
        std::vector<BlockOutputFile> files;
        for (const std::string& name : OutputNames::BlockFileNames(n, plan.imageExtension, geoTiff,
                                                                   projectionFiles, IsObliqueRun(plan))) {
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
            continue;
        }
        // What this run did put in place still counts: a user finds those files on disk.
        std::vector<std::string> written;
        for (const BlockOutputFile& file : files) {
            if (file.written) {
                written.push_back(file.path);
            }
        }
        if (!written.empty()) {
            recorder.BlockWrittenInPart(n, std::move(written));
        }
    }
    if (only != nullptr) {
        return;
    }
    std::vector<std::string> runFiles{outputFolder + OutputNames::kReportFile};
    if (anyBlock && HasVirtualMosaics(plan)) {
        if (geoTiff) {
            runFiles.push_back(outputFolder + OutputNames::kOrthoVrtFile);
        }
        runFiles.push_back(outputFolder + (IsObliqueRun(plan) ? OutputNames::kObliqueHeightVrtFile
                                                              : OutputNames::kDsmVrtFile));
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
    return TileMemoryBudgetFor(maxImageSize, Platform::UsableMemoryBytes());
}

namespace {

void RunWhole(SRunPlan& plan, SOrthophotoReport& report);

}  // namespace

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary)
{
    const SOrthophotoOptions options;
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), removeTemporary, 0, options);
    plan.printsProgressLines = true;
    SOrthophotoReport ignored;
    RunWhole(plan, ignored);
}

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary, const SOrthophotoOptions& options)
{
    SOrthophotoReport ignored;
    ObliquePhotography2OrthophotoMap(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                     std::move(imageExtension), removeTemporary, options, ignored);
}

namespace {

// Stage (a): the leaf groups of the named tile folders. An oblique run without a reference height
// of its own takes the median of the groups' mid heights, once, where every group is known.
LeafGroups CollectStage(SRunPlan& plan, const std::vector<std::string>& tileFolders,
                        const ProgressFn& progress, CRunRecorder& recorder)
{
    AnnounceStage(plan, ConsoleText::kCollectingLeaves);
    LeafGroups leafGroups;
    const bool medianHeight = IsObliqueRun(plan) && !plan.options->view.hasReferenceHeight;
    std::vector<osg::BoundingBox> groupBoxes;
    CollectLeafGroups(leafGroups, medianHeight ? &groupBoxes : nullptr,
                      plan.dataFolder + OutputNames::kTilesFolder, tileFolders, progress, &recorder);
    if (medianHeight) {
        plan.referenceHeight = MedianMidHeight(groupBoxes);
    }
    // The collection reports from the pool's workers, which never stop the run themselves.
    plan.StopIfAsked();
    return leafGroups;
}

// Stage (b): the groups rendered into tile images in temp/ and their entries in `index`. Groups an
// earlier stopped run of this plan left whole are taken as they are; every group whose images are
// whole is recorded at once, and a stop asked for ends the pass before its next group. Tile images
// that only this run reads (`transientTiles`) are written in the run's own fast format; kept ones,
// and a shard's, are PNG.
// The stems of the groups this pass admitted go into `renderedStems` when it is given.
void RenderStage(const SRunPlan& plan, const LeafGroups& leafGroups, bool reuseRendered, bool transientTiles,
                 const ProgressFn& progress, CRunRecorder& recorder, TileIndex& index, std::size_t& reused,
                 std::set<std::string>* renderedStems = nullptr)
{
    AnnounceStage(plan, ConsoleText::kTakingPictures);
    reused = 0;
    const LeafGroups toRender =
        reuseRendered ? TakeRenderedGroups(leafGroups, plan.outputFolder, index, reused) : leafGroups;
    CRenderedGroupsRecord rendered(plan.outputFolder);
    TileAdmission admission;
    admission.budgetBytes = plan.TileMemoryBudget();
    admission.recorder = &recorder;
    admission.frame = plan.frame;
    std::mutex stemsLock;
    admission.admitted = [&](const std::vector<std::string>& group, const TileRect& rect) {
        // Thrown on the pass's thread, it ends the pass as any failure of a group does.
        plan.StopIfAsked();
        rendered.Admitted(group, rect);
        if (renderedStems != nullptr) {
            const std::lock_guard<std::mutex> guard(stemsLock);
            renderedStems->insert(OutputNames::kTempFolder + FormatTileKey(rect));
        }
    };
    admission.imageWritten = [&rendered](const std::string& path, bool written) {
        rendered.ImageWritten(path, written);
    };
    const WarningFn warning = plan.diagnostics->WarningsOf(EWarningCode::TileProblem);
    if (plan.options->straightforward) {
        RenderTileImages(index, toRender, plan.resolution, plan.outputFolder, progress, warning, admission);
    } else {
        TilePassPipeline pipeline = DefaultTilePassPipeline();
        pipeline.transientTiles = transientTiles;
        RenderTileImagesPipelined(index, toRender, plan.resolution, plan.outputFolder, progress, pipeline,
                                  warning, admission);
    }
    recorder.DeliverWarnings();
    plan.StopIfAsked();
}

// The tile of the index with the most pixels; a rectangle of no size when it has none.
TileRect LargestTile(const TileIndex& index)
{
    TileRect largest{0, 0, 0, 0};
    const auto area = [](const TileRect& rect) { return std::int64_t{rect.width} * rect.height; };
    for (const auto& entry : index) {
        if (entry.second.width > 0 && entry.second.height > 0 && area(entry.second) > area(largest)) {
            largest = entry.second;
        }
    }
    return largest;
}

// What the stitch hands to the finish.
struct StitchedMap {
    BlockBoxes blockBoxes;
    BlockTiles blockTiles;
    std::string srs;
    std::string srsOrigin;
    Georeference reference;
    // Whether the blocks have projection files: the reference system has an ESRI form.
    bool projectionFiles = false;
    TileRect largestTile;
    // One per block stitched, in block order.
    std::vector<SBlockRecord> records;
};

// The layout of the map (every block's frame settled in the plan) and what its outputs need to
// know of the dataset, before any block is stitched.
StitchedMap PlanStitchedMap(SRunPlan& plan, const TileIndex& index, CRunRecorder& recorder)
{
    StitchedMap map;
    const std::string metadataFile = plan.dataFolder + OutputNames::kMetadataFile;
    ReadModelMetadata(map.srs, map.srsOrigin, metadataFile);
    map.reference = ReadGeoreference(map.srs, map.srsOrigin, metadataFile,
                                     plan.diagnostics->WarningsOf(EWarningCode::ReferenceSystem));
    map.projectionFiles = !EsriProjectionText(map.reference.wkt).empty();
    if (IsObliqueRun(plan)) {
        map.reference.onPlane = true;
        map.reference.view = MakeViewFrame(plan.options->view);
        map.reference.planeHeight = plan.referenceHeight;
    }
    map.largestTile = LargestTile(index);
    LayoutMosaicBlocks(map.blockBoxes, map.blockTiles, index, plan.resolution, plan.maxImageSize);
    PlanBlockFrames(plan, map.blockBoxes);
    WarnOfImagesPastFormatLimits(plan, index, recorder);
    return map;
}

// Blocks `first` up to `end` of the map stitched, every output of each written; `blockDone` gets
// each block's record once its files are settled.
std::vector<SBlockRecord> StitchBlocksOf(const SRunPlan& plan, const TileIndex& index, const StitchedMap& map,
                                         std::size_t first, std::size_t end, const ProgressFn& progress,
                                         CRunRecorder& recorder,
                                         const std::function<void(const SBlockRecord&)>& blockDone = {})
{
    const SOrthophotoOptions& options = *plan.options;
    SStitchBlocks blocks{index,           map.blockTiles,     map.blockBoxes, plan.outputFolder,
                         plan.resolution, plan.imageExtension};
    blocks.mergeByHeight = IsObliqueRun(plan);
    // An oblique view's tiles overlap wherever their heights reach past their ground, and the
    // merge by height settles every overlap; only a vertical map's overlaps are worth a warning.
    if (!blocks.mergeByHeight) {
        WarnOfOverlappingTiles(index, map.blockTiles, &recorder);
    }
    const bool streamed = !options.straightforward && CanStreamBlocks(plan.imageExtension);
    SBlockOutputSettings settings;
    settings.outputFolder = plan.outputFolder;
    settings.imageExtension = plan.imageExtension;
    settings.resolution = plan.resolution;
    settings.streamImage = streamed;
    settings.pngCompression = options.pngCompression;
    settings.writeAhead = !options.straightforward;
    settings.reference = &map.reference;
    settings.recorder = &recorder;
    // The GeoTIFF writer, when asked for, sees every band right after its pass. An oblique run
    // always writes its height rasters through it.
    std::unique_ptr<GeoTiffWriter> geoTiff;
    std::unique_ptr<MosaicBandSink> geoTiffBands;
    std::vector<MosaicBandSink*> extra;
    if (options.writeGeoTiff || IsObliqueRun(plan)) {
        geoTiff =
            std::make_unique<GeoTiffWriter>(plan.outputFolder, plan.resolution, map.reference,
                                            plan.diagnostics->WarningsOf(EWarningCode::GeoTiff), &recorder);
        geoTiff->SetCreationOptions(options.geoTiffCreationOptions);
        if (IsObliqueRun(plan)) {
            geoTiff->SetOutputs(options.writeGeoTiff, OutputNames::kObliqueHeightGeoTiffSuffix);
        }
        geoTiffBands = geoTiff->MakeBandSink();
        extra.push_back(geoTiffBands.get());
    }
    std::unique_ptr<MosaicBandSink> mapTiles;
    if (options.writeMapPage) {
        mapTiles = MakeMapTileSink(
            MapTileSettingsOf(options, plan.outputFolder, plan.resolution, map.reference, map.srs));
        extra.push_back(mapTiles.get());
    }
    const CBlockOutputs outputs(settings, extra);
    // The stage starts now, so its time counts from here rather than from the first block's end.
    ReportProgress(progress, EOrthophotoStage::StitchBlocks, 0,
                   std::min(end, blocks.Count()) - std::min(first, end));
    if (options.straightforward) {
        SStitchSchedule schedule;
        return StitchBlockRange(blocks, first, end, schedule, outputs.Sinks(), progress, &recorder,
                                blockDone);
    }
    StitchPipeline pipeline = DefaultStitchPipeline();
    pipeline.pngCompression = options.pngCompression;
    if (geoTiff) {
        // The GeoTIFF writer waits for and trims after every band: bands of half the rows cost it
        // wall time (s4 at 0.032 m, 1.15x), so its runs keep the bands the processors ask for.
        pipeline.bandBytes = 0;
    }
    return StitchBlockRangePipelined(blocks, first, end, streamed, pipeline, outputs.Sinks(), progress,
                                     &recorder, blockDone);
}

std::string RecordPath(const std::string& outputFolder, std::size_t block);
bool ReadReusableBlock(const SRunPlan& plan, const StitchedMap& map, std::uint64_t digest, std::size_t block,
                       SSavedBlock& saved);
void ReplaySavedBlock(const SRunPlan& plan, const SBlockRecord& record, CRunRecorder& recorder);

// Stage (c) of a whole run or a stitch of shards that may take up a stopped one: a block an earlier
// run of this plan
// left whole is kept, unless this run rendered one of its tiles again; every block stitched is
// recorded once its files are settled, so a stop loses only the blocks not yet whole.
StitchedMap StitchResumableStage(SRunPlan& plan, const TileIndex& index,
                                 const std::set<std::string>& renderedStems, const ProgressFn& progress,
                                 CRunRecorder& recorder, std::size_t& blocksReused)
{
    AnnounceStage(plan, ConsoleText::kStitchingImages);
    StitchedMap map = PlanStitchedMap(plan, index, recorder);
    const std::uint64_t digest = TileIndexDigest(index);
    const std::size_t count = map.blockBoxes.size();
    std::vector<std::optional<SBlockRecord>> records(count);
    blocksReused = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const std::vector<std::string>& tiles = map.blockTiles[n];
        const bool tileRenderedAgain = std::any_of(tiles.begin(), tiles.end(), [&](const std::string& stem) {
            return renderedStems.count(stem) > 0;
        });
        SSavedBlock saved;
        if (!tileRenderedAgain && ReadReusableBlock(plan, map, digest, n, saved)) {
            ReplaySavedBlock(plan, saved.record, recorder);
            records[n] = std::move(saved.record);
            ++blocksReused;
            continue;
        }
        // A block stitched again has no record until its files are settled anew.
        std::error_code ignored;
        std::filesystem::remove(RecordPath(plan.outputFolder, n), ignored);
    }
    const auto saveRecord = [&](const SBlockRecord& record) {
        const std::string path = RecordPath(plan.outputFolder, record.block);
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        if (!WriteSavedBlock(path, SSavedBlock{record, kWholeRunSlice, digest})) {
            recorder.OutputFailed(path, ConsoleText::kOutputNotWritten);
        }
    };
    for (std::size_t n = 0; n < count;) {
        if (records[n]) {
            ++n;
            continue;
        }
        std::size_t runEnd = n;
        while (runEnd < count && !records[runEnd]) {
            ++runEnd;
        }
        for (SBlockRecord& record :
             StitchBlocksOf(plan, index, map, n, runEnd, progress, recorder, saveRecord)) {
            records[record.block] = std::move(record);
        }
        n = runEnd;
    }
    for (std::optional<SBlockRecord>& record : records) {
        map.records.push_back(std::move(*record));
    }
    return map;
}

// The map's own files, from the records of its blocks: report.txt, the virtual mosaics, and the
// whole-map GeoTIFFs when asked for.
void WriteMapFiles(const SRunPlan& plan, const StitchedMap& map, CRunRecorder& recorder)
{
    SReportedView view;
    if (IsObliqueRun(plan)) {
        view.direction = ViewDirectionName(plan.options->view.direction);
        view.tiltDegrees = plan.options->view.tiltDegrees;
        view.resolution = plan.resolution;
        view.reference = &map.reference;
    }
    WriteMapReport(plan.outputFolder, plan.imageExtension, map.srs, map.srsOrigin, map.records, &recorder,
                   IsObliqueRun(plan) ? &view : nullptr);
    if (!HasVirtualMosaics(plan)) {
        return;
    }
    const WarningFn warning = plan.diagnostics->WarningsOf(EWarningCode::GeoTiff);
    if (IsObliqueRun(plan)) {
        WriteVirtualMosaics(plan.outputFolder, map.records, warning, &recorder,
                            OutputNames::kObliqueHeightGeoTiffSuffix, OutputNames::kObliqueHeightVrtFile);
        return;
    }
    WriteVirtualMosaics(plan.outputFolder, map.records, warning, &recorder);
    if (plan.options->writeMosaic) {
        WriteMosaicGeoTiffs(plan.outputFolder,
                            WrittenGeoTiffs(plan.outputFolder, map.records, OutputNames::kOrthoGeoTiffSuffix),
                            WrittenGeoTiffs(plan.outputFolder, map.records, OutputNames::kDsmGeoTiffSuffix),
                            plan.options->geoTiffCreationOptions, warning, &recorder);
    }
}

// Each reported block's place and size, as its image's georeference gives them; an oblique
// block's footprint on the reference plane besides, its bounds those of the footprint.
void PlaceReportedBlocks(const SRunPlan& plan, const Georeference& reference, SOrthophotoReport& report)
{
    for (auto* blocks : {&report.blocks, &report.partialBlocks}) {
        for (SWrittenBlock& block : *blocks) {
            if (block.number >= plan.blocks.size() || !plan.blocks[block.number].framed) {
                continue;
            }
            const BlockFrame& frame = plan.blocks[block.number].frame;
            const std::array<double, 6> transform = BlockPlacement(frame, plan.resolution, reference);
            block.width = frame.width;
            block.height = frame.height;
            if (!reference.onPlane) {
                block.west = transform[0];
                block.north = transform[3];
                block.east = transform[0] + transform[1] * frame.width;
                block.south = transform[3] + transform[5] * frame.height;
                continue;
            }
            block.footprint.clear();
            block.west = block.south = std::numeric_limits<double>::infinity();
            block.east = block.north = -std::numeric_limits<double>::infinity();
            for (const std::array<double, 2>& corner : BlockCorners(transform, frame.width, frame.height)) {
                block.footprint.push_back({corner[0], corner[1]});
                block.west = std::min(block.west, corner[0]);
                block.east = std::max(block.east, corner[0]);
                block.south = std::min(block.south, corner[1]);
                block.north = std::max(block.north, corner[1]);
            }
        }
    }
}

// Stage (d): the virtual mosaics, the report, and the run's temporary files removed unless kept.
void FinishStage(const SRunPlan& plan, StitchedMap& map, std::size_t groups, const TileIndex& index,
                 CRunRecorder& recorder, SOrthophotoReport& report)
{
    WriteMapFiles(plan, map, recorder);
    recorder.DeliverWarnings();
    SettleOutputs(plan, recorder, map.projectionFiles);
    const std::size_t reused = report.tilesReused;
    report = recorder.TakeReport();
    report.started = true;
    report.groups = groups;
    report.tilesReused = reused;
    report.referenceSystem = map.reference.wkt;
    report.largestTileWidth = map.largestTile.width;
    report.largestTileHeight = map.largestTile.height;
    PlaceReportedBlocks(plan, map.reference, report);
    if (IsObliqueRun(plan)) {
        report.view = plan.options->view;
        report.referenceHeight = plan.referenceHeight + map.reference.origin.z;
    }

    if (plan.removeTemporary) {
        RemoveRunFiles(plan.outputFolder, index, plan.shards);
    } else if (plan.shards == 0) {
        // Tiles a stopped run wrote in the run's own format are kept as the PNGs they are named.
        for (const std::string& path : KeepTileImagesAsPng(plan.outputFolder, index)) {
            plan.diagnostics->Warn(EWarningCode::TileProblem, ConsoleText::kTileImageNotKept + path);
        }
        RecordRunTiles(plan.outputFolder, plan.Shape(), index);
        // The run is whole: a later one renders and stitches anew, as a run always did.
        ForgetRenderedGroups(plan.outputFolder);
        ForgetBlockRecords(plan.outputFolder);
    }
    AnnounceStage(plan, ConsoleText::kFinished);
}

// The checks every run starts with; false, with the reason in the report, when it cannot start.
bool CanStart(SRunPlan& plan, SOrthophotoReport& report)
{
    report = SOrthophotoReport{};
    const std::string problem = PlanProblem(plan);
    if (!problem.empty()) {
        report.notStarted = problem;
        return false;
    }
    if (!Platform::PathExists(plan.dataFolder)) {
        report.notStarted = ConsoleText::kNoDataset + plan.dataFolder;
        return false;
    }
    plan.tileList = TileListDigest(plan.dataFolder + OutputNames::kTilesFolder);
    return true;
}

// The scene reading a run asks for, set for the run and put back after it.
class CSceneReadSettings {
public:
    explicit CSceneReadSettings(const SOrthophotoOptions& options)
        : m_unchecked(Vantrel::SetUncheckedSceneReads(options.uncheckedReads)),
          m_budget(Vantrel::SetSceneMemoryBudget(options.sceneMemoryBudget))
    {
    }
    ~CSceneReadSettings()
    {
        Vantrel::SetUncheckedSceneReads(m_unchecked);
        Vantrel::SetSceneMemoryBudget(m_budget);
    }
    CSceneReadSettings(const CSceneReadSettings&) = delete;
    CSceneReadSettings& operator=(const CSceneReadSettings&) = delete;

private:
    bool m_unchecked;
    std::uint64_t m_budget;
};

// The threads a run asks for bound every pool it starts, for its length.
class CWorkerLimit {
public:
    explicit CWorkerLimit(const SOrthophotoOptions& options)
        : m_previous(Platform::LimitUsableProcessors(options.threads))
    {
    }
    ~CWorkerLimit() { Platform::LimitUsableProcessors(m_previous); }
    CWorkerLimit(const CWorkerLimit&) = delete;
    CWorkerLimit& operator=(const CWorkerLimit&) = delete;

private:
    unsigned int m_previous;
};

// For the length of an extended run the scene reader's warnings join the run's own; a host that
// listens to neither keeps its process-wide handler, and nothing is written for one that has none.
class CSceneWarningsToRun {
public:
    explicit CSceneWarningsToRun(const SRunPlan& plan) : m_previous(Vantrel::SetSceneWarningHandler({}))
    {
        const std::shared_ptr<CRunDiagnostics> diagnostics = plan.diagnostics;
        const Vantrel::SceneWarningHandler previous = m_previous;
        Vantrel::SetSceneWarningHandler([diagnostics, previous](const std::string& message) {
            if (diagnostics->Listened()) {
                diagnostics->Warn(EWarningCode::SceneFile, message);
            } else if (previous) {
                previous(message);
            }
        });
    }
    ~CSceneWarningsToRun() { Vantrel::SetSceneWarningHandler(std::move(m_previous)); }
    CSceneWarningsToRun(const CSceneWarningsToRun&) = delete;
    CSceneWarningsToRun& operator=(const CSceneWarningsToRun&) = delete;

private:
    Vantrel::SceneWarningHandler m_previous;
};

// A run that reads tiles does not start without a working scene file checker, unless asked to.
bool CanReadTiles(const SOrthophotoOptions& options, SOrthophotoReport& report)
{
    if (options.uncheckedReads) {
        return true;
    }
    const std::string problem = Vantrel::SceneCheckerProblem();
    if (!problem.empty()) {
        report.notStarted = ConsoleText::kNoSceneChecker + problem;
        return false;
    }
    return true;
}

std::string OtherRunProblem(const std::string& outputFolder, const RunOptions& found, const RunOptions& plan)
{
    return ConsoleText::kTempHoldsOtherRun + outputFolder + OutputNames::kTempFolder + ": " +
           DescribeDifferences(found, plan) + ConsoleText::kTempHoldsOtherRunAdvice;
}

// The temporary folder becomes this run's: it holds no plan or this one. An earlier whole run's
// files make way (the caller holds the folder alone); another run's shards are refused, so a
// stitch of theirs still finds them.
bool TakeTemporaryFolder(const RunOptions& plan, const std::string& outputFolder, SOrthophotoReport& report)
{
    RunOptions found;
    const EPlanClaim claim = ClaimRunPlan(outputFolder, plan, found);
    if (claim != EPlanClaim::Other) {
        return true;
    }
    if (plan.shards == 0 && found.shards == 0) {
        ReplaceRunPlan(outputFolder, plan);
        return true;
    }
    report.notStarted = OtherRunProblem(outputFolder, found, plan);
    return false;
}

// Takes the output folder's lock: exclusive for a whole run or a stitch, shared for the shards of
// one run, which each lock their own part besides. Where the folder cannot be locked at all (a
// file system without locks) the run goes on.
bool LockOutput(const std::string& outputFolder, Platform::ELockMode mode,
                std::unique_ptr<Platform::FolderLock>& lock, SOrthophotoReport& report)
{
    if (Platform::LockFolder(outputFolder, mode, lock) == Platform::ELockResult::Busy) {
        report.notStarted = ConsoleText::kOutputFolderBusy + outputFolder;
        return false;
    }
    return true;
}

std::string ShardName(std::size_t shard, std::size_t shards)
{
    return std::to_string(shard) + "/" + std::to_string(shards);
}

// A stitch of shards' parts writes every block, a slice some of them.
enum class ERunKind { Whole, Shard, Stitch, Slice };

// What a run holds for its length, released in reverse on every way out.
struct SRunHold {
    std::optional<CSceneReadSettings> sceneReads;
    std::optional<CWorkerLimit> workerLimit;
    // Every encoder of the run works on one pool, sized by the limit.
    std::optional<CSharedThreadPoolHold> sharedWorkers;
    std::optional<CSceneWarningsToRun> sceneWarnings;
    std::unique_ptr<Platform::FolderLock> lock;
};

// The opening every run shares: its options checked, the dataset found, the settings it asks
// for taken, the output folder locked and the temporary folder claimed for its plan (a stitch
// only checks that the folder holds its plan). False, with the reason in the report, when the
// run cannot start.
bool OpenRun(SRunPlan& plan, ERunKind kind, SOrthophotoReport& report, SRunHold& hold)
{
    if (!CanStart(plan, report)) {
        return false;
    }
    const bool stitching = kind == ERunKind::Stitch || kind == ERunKind::Slice;
    if (!stitching && !CanReadTiles(*plan.options, report)) {
        return false;
    }
    if (kind != ERunKind::Whole && plan.shards == 0) {
        report.notStarted = ConsoleText::kNoSuchShard + ShardName(0, 0);
        return false;
    }
    if (!stitching) {
        hold.sceneReads.emplace(*plan.options);
    }
    hold.workerLimit.emplace(*plan.options);
    hold.sharedWorkers.emplace();
    if (!plan.printsProgressLines) {
        hold.sceneWarnings.emplace(plan);
    }
    if (!stitching) {
        PrepareTemporaryFolder(plan.outputFolder);
    }
    // One run per output folder: a second would share, and remove, the first one's tile images.
    // Shards share it with each other, as slices do, each slice holding its own blocks alone.
    const Platform::ELockMode mode = kind == ERunKind::Shard || kind == ERunKind::Slice
                                         ? Platform::ELockMode::Shared
                                         : Platform::ELockMode::Exclusive;
    if (!LockOutput(plan.outputFolder, mode, hold.lock, report)) {
        return false;
    }
    if (!stitching) {
        return TakeTemporaryFolder(plan.Shape(), plan.outputFolder, report);
    }
    // The tile images in temp/ are those of the run its plan names; another run's are never taken.
    RunOptions found;
    if (ReadRunPlan(plan.outputFolder, found) && !(found == plan.Shape())) {
        report.notStarted =
            ConsoleText::kPartsNotUsable + OtherRunProblem(plan.outputFolder, found, plan.Shape());
        return false;
    }
    return true;
}

// Whether `name` is the partial name (PartialFileName) of some file: ".partial" is taken out once
// and the partial name of what is left must give `name` back.
bool IsPartialFileName(const std::string& name)
{
    static const std::string infix = ".partial";
    for (std::size_t at = name.find(infix); at != std::string::npos; at = name.find(infix, at + 1)) {
        if (PartialFileName(name.substr(0, at) + name.substr(at + infix.size())) == name) {
            return true;
        }
    }
    return false;
}

// Partial files of a stopped run: every write goes through a partial name, and what a stopped
// run left under one is never whole. A shard shares temp/ with the others of its run, so it
// clears only the output folder, which a shard never writes.
void RemovePartialFiles(const SRunPlan& plan)
{
    std::vector<std::string> folders{plan.outputFolder};
    if (plan.shards == 0) {
        folders.push_back(plan.outputFolder + OutputNames::kTempFolder);
    }
    for (const std::string& folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (entry->is_regular_file() && IsPartialFileName(name)) {
                std::error_code ignored;
                std::filesystem::remove(entry->path(), ignored);
            }
        }
    }
}

// Runs `stages`; when the host asks to stop, what they left partial is removed and the report says
// the run stopped, with what it had done so far.
template <typename Stages>
void RunUntilStopped(const SRunPlan& plan, CRunRecorder& recorder, SOrthophotoReport& report, Stages stages)
{
    try {
        stages();
    } catch (const SRunStopped&) {
        RemovePartialFiles(plan);
        recorder.DeliverWarnings();
        const std::size_t reused = report.tilesReused;
        report = recorder.TakeReport();
        report.started = true;
        report.stopped = true;
        report.tilesReused = reused;
    }
}

// The tile folders of one shard, as every machine of the run deals them.
std::vector<std::string> TileFoldersOf(const std::string& tilesFolder, std::size_t shard, std::size_t shards)
{
    std::vector<std::string> names = ListTileFolders(tilesFolder);
    std::sort(names.begin(), names.end());
    std::vector<std::size_t> weights;
    weights.reserve(names.size());
    for (const std::string& name : names) {
        weights.push_back(TileWeight(tilesFolder, name));
    }
    return TileFoldersOfShard(names, weights, shard, shards);
}

// Reads shard `shard`'s part: true when it is whole, finished and made with the `expected` options.
bool ReadUsablePart(const std::string& outputFolder, const RunOptions& expected, std::size_t shard,
                    TileIndexPart& part, std::string& problem)
{
    const std::string path =
        outputFolder + OutputNames::ShardFolder(shard, expected.shards) + OutputNames::kPartFile;
    if (!ReadTileIndexPart(path, part, problem) || !part.finished) {
        return false;
    }
    if (!(part.options == expected) || part.shard != shard) {
        const std::string differences = DescribeDifferences(part.options, expected);
        problem = ConsoleText::kPartOtherOptions + (differences.empty() ? "" : ": " + differences);
        return false;
    }
    return true;
}

// Every part of a run of `shards`, checked: each there, finished and made with `expected`. The
// problems name the shards; none means `parts` holds them all in shard order.
std::string ReadAllParts(const std::string& outputFolder, const RunOptions& expected,
                         std::vector<TileIndexPart>& parts)
{
    std::string problems;
    for (std::size_t shard = 0; shard < expected.shards; ++shard) {
        TileIndexPart part;
        std::string problem;
        if (ReadUsablePart(outputFolder, expected, shard, part, problem)) {
            parts.push_back(std::move(part));
            continue;
        }
        problems += (problems.empty() ? "" : "; ") + std::string(ConsoleText::kShard) +
                    ShardName(shard, expected.shards) + " " + problem;
    }
    return problems;
}

void RunWhole(SRunPlan& plan, SOrthophotoReport& report)
{
    SRunHold hold;
    if (!OpenRun(plan, ERunKind::Whole, report, hold)) {
        return;
    }
    CRunRecorder recorder(plan.diagnostics->WarningsOf(EWarningCode::TileProblem));
    const ProgressFn progress = plan.Progress([&recorder] { return recorder.TilesLeftOut(); });
    RunUntilStopped(plan, recorder, report, [&] {
        const LeafGroups leafGroups = CollectStage(
            plan, ListTileFolders(plan.dataFolder + OutputNames::kTilesFolder), progress, recorder);
        TileIndex index;
        std::set<std::string> renderedStems;
        RenderStage(plan, leafGroups, true, plan.removeTemporary, progress, recorder, index,
                    report.tilesReused, &renderedStems);
        std::size_t blocksReused = 0;
        StitchedMap map = StitchResumableStage(plan, index, renderedStems, progress, recorder, blocksReused);
        FinishStage(plan, map, leafGroups.size(), index, recorder, report);
        report.blocksReused = blocksReused;
    });
}

}  // namespace

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary, const SOrthophotoOptions& options,
                                      SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), removeTemporary, 0, options);
    RunWhole(plan, report);
}

void RenderOrthophotoShard(std::string dataFolder, std::string outputFolder, double resolution,
                           unsigned int maxImageSize, std::string imageExtension, unsigned int shard,
                           unsigned int shards, bool force, const SOrthophotoOptions& options,
                           SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), false, shards, options);
    // A shard number past the count names no shard of the run.
    if (shards > 0 && shard >= shards) {
        plan.shards = 0;
    }
    SRunHold hold;
    if (!OpenRun(plan, ERunKind::Shard, report, hold)) {
        if (plan.shards == 0 && report.notStarted.rfind(ConsoleText::kNoSuchShard, 0) == 0) {
            report.notStarted = ConsoleText::kNoSuchShard + ShardName(shard, shards);
        }
        return;
    }
    const std::string shardFolder = plan.outputFolder + OutputNames::ShardFolder(shard, shards);
    if (!Platform::PathExists(shardFolder)) {
        FileSystem::MakeDirectory(shardFolder);
    }
    std::unique_ptr<Platform::FolderLock> partLock;
    if (Platform::LockFolder(shardFolder, Platform::ELockMode::Exclusive, partLock) ==
        Platform::ELockResult::Busy) {
        report.notStarted = ConsoleText::kShardBusy + ShardName(shard, shards);
        return;
    }
    const std::string partPath = shardFolder + OutputNames::kPartFile;
    TileIndexPart part;
    part.options = plan.Shape();
    part.shard = shard;
    TileIndexPart earlier;
    std::string problem;
    if (!force && ReadTileIndexPart(partPath, earlier, problem) && earlier.finished &&
        earlier.options == part.options && earlier.shard == shard) {
        report.started = true;
        report.partReused = true;
        report.groups = earlier.groups;
        report.tilesRendered = earlier.tilesRendered;
        report.skippedTiles = earlier.skippedTiles;
        report.skippedFiles = earlier.skippedFiles;
        return;
    }
    // An earlier part goes first: a shard stopped midway leaves no part that looks whole.
    std::error_code ignored;
    std::filesystem::remove(partPath, ignored);

    CRunRecorder recorder(plan.diagnostics->WarningsOf(EWarningCode::TileProblem));
    const ProgressFn progress = plan.Progress([&recorder] { return recorder.TilesLeftOut(); });
    RunUntilStopped(plan, recorder, report, [&] {
        const LeafGroups leafGroups =
            CollectStage(plan, TileFoldersOf(plan.dataFolder + OutputNames::kTilesFolder, shard, shards),
                         progress, recorder);
        std::size_t reused = 0;
        RenderStage(plan, leafGroups, !force, false, progress, recorder, part.index, reused);

        report = recorder.TakeReport();
        report.started = true;
        report.groups = leafGroups.size();
        report.tilesReused = reused;
        part.groups = report.groups;
        part.tilesRendered = report.tilesRendered + reused;
        part.skippedTiles = report.skippedTiles;
        part.skippedFiles = report.skippedFiles;
        part.failedOutputs = report.failedOutputs;
        part.finished = true;
        if (!WriteTileIndexPart(part, partPath)) {
            report.failedOutputs.push_back(SFileProblem{partPath, ConsoleText::kOutputNotWritten});
        }
        AnnounceStage(plan, ConsoleText::kFinished);
    });
}

namespace {

// Merges the parts of the plan's shards (in shard order; a stem is a rectangle, so a stem in two
// parts names one rectangle) into `index`, and their tallies into `recorder`. False, with the
// reason in the report, when a part is missing, unfinished or made under another plan.
bool MergeShardParts(const SRunPlan& plan, CRunRecorder& recorder, TileIndex& index, std::size_t& groups,
                     SOrthophotoReport& report)
{
    std::vector<TileIndexPart> parts;
    const std::string problems = ReadAllParts(plan.outputFolder, plan.Shape(), parts);
    if (!problems.empty()) {
        report.notStarted = ConsoleText::kPartsNotUsable + problems;
        return false;
    }
    groups = 0;
    for (const TileIndexPart& part : parts) {
        index.insert(part.index.begin(), part.index.end());
        groups += part.groups;
        for (std::size_t i = 0; i < part.tilesRendered; ++i) {
            recorder.TileRendered();
        }
        for (const SSkippedTile& tile : part.skippedTiles) {
            recorder.TileLeftOut(tile.tile, tile.reason, tile.detail, false);
        }
        for (const SFileProblem& failed : part.failedOutputs) {
            recorder.OutputFailed(failed.path, failed.reason);
        }
        for (const SFileProblem& skipped : part.skippedFiles) {
            recorder.FileSkipped(skipped.path, skipped.reason);
        }
    }
    return true;
}

// A stitch of shards' parts once opened: what the run holds, its record, the merged index.
struct SShardStitch {
    SRunHold hold;
    std::unique_ptr<CRunRecorder> recorder;
    TileIndex index;
    std::size_t groups = 0;
};

// Opens the run as `kind` (a stitch of every block, or a slice of them) and merges the shards'
// parts. False, with the reason in the report, when it cannot start.
bool OpenShardStitch(SRunPlan& plan, ERunKind kind, SShardStitch& stitch, SOrthophotoReport& report)
{
    if (!OpenRun(plan, kind, report, stitch.hold)) {
        return false;
    }
    stitch.recorder = std::make_unique<CRunRecorder>(plan.diagnostics->WarningsOf(EWarningCode::TileProblem));
    return MergeShardParts(plan, *stitch.recorder, stitch.index, stitch.groups, report);
}

std::string RecordPath(const std::string& outputFolder, std::size_t block)
{
    return outputFolder + OutputNames::BlockRecordFolder(block) + OutputNames::kBlockRecordFile;
}

// The files a block of this map must have put in place to count as whole.
std::vector<std::string> ExpectedBlockFiles(const SRunPlan& plan, const StitchedMap& map, std::size_t block)
{
    if (!map.blockBoxes[block].valid()) {
        return {};
    }
    return OutputNames::BlockFileNames(block, plan.imageExtension, plan.options->writeGeoTiff,
                                       map.projectionFiles, IsObliqueRun(plan));
}

// A saved block stitched from this index and layout, every file it must have in place under its
// final name, recorded as written.
bool IsWholeSavedBlock(const SRunPlan& plan, const StitchedMap& map, std::uint64_t digest,
                       const SSavedBlock& saved)
{
    const SBlockRecord& record = saved.record;
    const osg::BoundingBox& box = map.blockBoxes[record.block];
    const bool sameBox = box.valid() == record.box.valid() &&
                         (!box.valid() || (box._min == record.box._min && box._max == record.box._max));
    if (saved.indexDigest != digest || !sameBox) {
        return false;
    }
    // A block with a box that was not laid out is tried again: the memory may be there now.
    if (!record.laidOut) {
        return !box.valid();
    }
    if (!record.complete) {
        return false;
    }
    for (const std::string& name : ExpectedBlockFiles(plan, map, record.block)) {
        const bool recorded =
            std::find(record.written.begin(), record.written.end(), name) != record.written.end();
        if (!recorded || !Platform::PathExists(plan.outputFolder + name)) {
            return false;
        }
    }
    // A block stitched by a run that made no map data has none to show on this run's page.
    return !plan.options->writeMapPage ||
           Platform::PathExists(plan.outputFolder + MapPageFiles::BlockFolder(record.block) +
                                MapPageFiles::kBlockDescription);
}

// Block `block`'s saved record, when it is whole for this index and layout.
bool ReadReusableBlock(const SRunPlan& plan, const StitchedMap& map, std::uint64_t digest, std::size_t block,
                       SSavedBlock& saved)
{
    return ReadSavedBlock(RecordPath(plan.outputFolder, block), saved) && saved.record.block == block &&
           IsWholeSavedBlock(plan, map, digest, saved);
}

// Hands a saved block's files to the recorder as this process had written them.
void ReplaySavedBlock(const SRunPlan& plan, const SBlockRecord& record, CRunRecorder& recorder)
{
    for (const std::string& name : record.written) {
        if (Platform::PathExists(plan.outputFolder + name)) {
            recorder.Output(plan.outputFolder + name);
        }
    }
    for (const auto& [name, tile] : record.partial) {
        recorder.OutputPartial(plan.outputFolder + name, tile);
    }
    if (record.laidOut && record.complete) {
        recorder.BlockDrawn(record.block, record.drawnPixels);
    } else if (record.box.valid()) {
        recorder.BlockLeftOut(record.block, ConsoleText::kBlockTooLarge);
    }
}

std::string SliceName(std::size_t slice, std::size_t slices)
{
    return std::to_string(slice) + "/" + std::to_string(slices);
}

// "block 3, block 7 (slice 1/4)": the blocks not stitched, and the slices they belong to when the
// records tell how many slices there are.
std::string MissingBlocksText(const std::vector<std::size_t>& missing, const BlockBoxes& blockBoxes,
                              double resolution, std::size_t slices)
{
    std::string text = ConsoleText::kBlocksNotStitched;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        text += (i == 0 ? "block " : ", block ") + std::to_string(missing[i]);
    }
    if (slices == 0) {
        return text + ConsoleText::kNoSliceStitched;
    }
    std::vector<std::size_t> owners;
    for (std::size_t slice = 0; slice < slices; ++slice) {
        const auto [first, end] = BlocksOfSlice(blockBoxes, resolution, slice, slices);
        for (const std::size_t n : missing) {
            if (n >= first && n < end && (owners.empty() || owners.back() != slice)) {
                owners.push_back(slice);
            }
        }
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        text += (i == 0 ? " (slice " : ", slice ") + SliceName(owners[i], slices);
    }
    return text + (owners.empty() ? "" : ")");
}

// Blocks `first` up to `end` of a slice, each locked for this process: true in `toStitch` for
// those that are not already whole from an earlier stitch of this index. False, with the reason
// in the report, when another process holds one of them.
bool TakeSliceBlocks(const SRunPlan& plan, const StitchedMap& map, std::uint64_t digest, std::size_t first,
                     std::size_t end, std::vector<std::unique_ptr<Platform::FolderLock>>& blockLocks,
                     std::vector<bool>& toStitch, SOrthophotoReport& report)
{
    toStitch.assign(map.blockBoxes.size(), false);
    for (std::size_t n = first; n < end; ++n) {
        const std::string folder = plan.outputFolder + OutputNames::BlockRecordFolder(n);
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::unique_ptr<Platform::FolderLock> blockLock;
        if (Platform::LockFolder(folder, Platform::ELockMode::Exclusive, blockLock) ==
            Platform::ELockResult::Busy) {
            report.notStarted = ConsoleText::kBlockBusy + std::to_string(n);
            return false;
        }
        blockLocks.push_back(std::move(blockLock));
        SSavedBlock saved;
        if (ReadReusableBlock(plan, map, digest, n, saved)) {
            continue;
        }
        // A block stitched again has no record until its files are settled anew.
        std::filesystem::remove(RecordPath(plan.outputFolder, n), ignored);
        toStitch[n] = true;
    }
    return true;
}

}  // namespace

void StitchOrthophotoShards(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                            bool removeTemporary, const SOrthophotoOptions& options,
                            SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), removeTemporary, shards, options);
    SShardStitch stitch;
    if (!OpenShardStitch(plan, ERunKind::Stitch, stitch, report)) {
        return;
    }
    CRunRecorder& recorder = *stitch.recorder;
    const TileIndex& index = stitch.index;
    const std::size_t groups = stitch.groups;
    const ProgressFn progress = plan.Progress([&recorder] { return recorder.TilesLeftOut(); });
    // A stitch of the shards' parts renders nothing, so every block an earlier stitch of this plan
    // left whole is kept.
    RunUntilStopped(plan, recorder, report, [&] {
        std::size_t blocksReused = 0;
        StitchedMap map = StitchResumableStage(plan, index, {}, progress, recorder, blocksReused);
        FinishStage(plan, map, groups, index, recorder, report);
        report.blocksReused = blocksReused;
    });
}

void StitchOrthophotoSlice(std::string dataFolder, std::string outputFolder, double resolution,
                           unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                           unsigned int slice, unsigned int slices, const SOrthophotoOptions& options,
                           SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), false, shards, options);
    if (slices == 0 || slice >= slices) {
        report = SOrthophotoReport{};
        report.notStarted = ConsoleText::kNoSuchSlice + SliceName(slice, slices);
        return;
    }
    SShardStitch stitch;
    if (!OpenShardStitch(plan, ERunKind::Slice, stitch, report)) {
        return;
    }
    CRunRecorder& recorder = *stitch.recorder;
    const TileIndex& index = stitch.index;
    const std::size_t groups = stitch.groups;
    const ProgressFn progress = plan.Progress([&recorder] { return recorder.TilesLeftOut(); });
    AnnounceStage(plan, ConsoleText::kStitchingImages);
    StitchedMap map = PlanStitchedMap(plan, index, recorder);
    const auto [first, end] = BlocksOfSlice(map.blockBoxes, plan.resolution, slice, slices);
    const std::uint64_t digest = TileIndexDigest(index);
    std::vector<std::unique_ptr<Platform::FolderLock>> blockLocks;
    std::vector<bool> toStitch;
    if (!TakeSliceBlocks(plan, map, digest, first, end, blockLocks, toStitch, report)) {
        return;
    }
    const auto saveRecord = [&](const SBlockRecord& record) {
        SSavedBlock saved{record, SliceName(slice, slices), digest};
        if (!WriteSavedBlock(RecordPath(plan.outputFolder, record.block), saved)) {
            recorder.OutputFailed(RecordPath(plan.outputFolder, record.block),
                                  ConsoleText::kOutputNotWritten);
        }
    };
    RunUntilStopped(plan, recorder, report, [&] {
        for (std::size_t n = first; n < end;) {
            if (!toStitch[n]) {
                ++n;
                continue;
            }
            std::size_t runEnd = n;
            while (runEnd < end && toStitch[runEnd]) {
                ++runEnd;
            }
            std::vector<SBlockRecord> records =
                StitchBlocksOf(plan, index, map, n, runEnd, progress, recorder, saveRecord);
            map.records.insert(map.records.end(), records.begin(), records.end());
            n = runEnd;
        }
        recorder.DeliverWarnings();
        SettleOutputs(plan, recorder, map.projectionFiles, &toStitch);
        report = recorder.TakeReport();
        report.started = true;
        report.groups = groups;
        for (std::size_t n = first; n < end; ++n) {
            report.blocksReused += toStitch[n] ? 0 : 1;
        }
        report.referenceSystem = map.reference.wkt;
        AnnounceStage(plan, ConsoleText::kFinished);
    });
}

void FinishOrthophotoSlices(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                            bool removeTemporary, const SOrthophotoOptions& options,
                            SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), removeTemporary, shards, options);
    // No slice may still be writing: the finish holds the folder alone.
    SShardStitch stitch;
    if (!OpenShardStitch(plan, ERunKind::Stitch, stitch, report)) {
        return;
    }
    CRunRecorder& recorder = *stitch.recorder;
    const TileIndex& index = stitch.index;
    const std::size_t groups = stitch.groups;
    StitchedMap map = PlanStitchedMap(plan, index, recorder);
    const std::uint64_t digest = TileIndexDigest(index);
    std::vector<std::size_t> missing;
    std::size_t slices = 0;
    for (std::size_t n = 0; n < map.blockBoxes.size(); ++n) {
        SSavedBlock saved;
        if (!ReadSavedBlock(RecordPath(plan.outputFolder, n), saved) || saved.record.block != n ||
            saved.indexDigest != digest) {
            missing.push_back(n);
            continue;
        }
        // The slices' count, to name those that are missing.
        const std::size_t slash = saved.slice.find('/');
        if (slash != std::string::npos) {
            slices =
                std::max<std::size_t>(slices, std::strtoul(saved.slice.c_str() + slash + 1, nullptr, 10));
        }
        map.records.push_back(saved.record);
    }
    if (!missing.empty()) {
        report.notStarted = MissingBlocksText(missing, map.blockBoxes, plan.resolution, slices);
        return;
    }
    for (const SBlockRecord& record : map.records) {
        ReplaySavedBlock(plan, record, recorder);
    }
    RunUntilStopped(plan, recorder, report, [&] { FinishStage(plan, map, groups, index, recorder, report); });
    if (removeTemporary && !report.stopped) {
        std::error_code ignored;
        std::filesystem::remove_all(plan.outputFolder + OutputNames::kBlocksFolder, ignored);
    }
}

std::vector<bool> FinishedOrthophotoShards(std::string dataFolder, std::string outputFolder,
                                           double resolution, unsigned int maxImageSize,
                                           std::string imageExtension, unsigned int shards,
                                           const SOrthophotoOptions& options)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), false, shards, options);
    plan.tileList = TileListDigest(plan.dataFolder + OutputNames::kTilesFolder);
    const RunOptions expected = plan.Shape();
    std::vector<bool> finished(shards, false);
    for (std::size_t shard = 0; shard < shards; ++shard) {
        TileIndexPart part;
        std::string problem;
        finished[shard] = ReadUsablePart(plan.outputFolder, expected, shard, part, problem);
    }
    return finished;
}

void MakeOrthophotoTemporaryFolder(std::string outputFolder) { PrepareTemporaryFolder(outputFolder); }

std::string OrthophotoPlanFile(std::string outputFolder)
{
    return RunPlanFile(OutputNames::FolderPrefix(std::move(outputFolder)));
}

bool SaveOrthophotoPlan(const SOrthophotoPlan& run, std::string& problem)
{
    SOrthophotoPlan saved = run;
    saved.dataFolder = OutputNames::FolderPrefix(std::filesystem::absolute(run.dataFolder).string());
    saved.outputFolder = OutputNames::FolderPrefix(std::filesystem::absolute(run.outputFolder).string());
    SRunPlan plan = MakeRunPlan(saved.dataFolder, saved.outputFolder, run.resolution, run.maxImageSize,
                                run.imageExtension, run.removeTemporary, run.shards, saved.options);
    SOrthophotoReport checked;
    if (!CanStart(plan, checked)) {
        problem = checked.notStarted;
        return false;
    }
    PrepareTemporaryFolder(plan.outputFolder);
    RunOptions found;
    if (SaveRunSettings(plan.outputFolder, plan.Shape(), saved, found) == EPlanClaim::Other) {
        problem = OtherRunProblem(plan.outputFolder, found, plan.Shape());
        return false;
    }
    return true;
}

bool ReadOrthophotoPlan(const std::string& planFile, SOrthophotoPlan& plan, std::string& problem)
{
    SSavedPlan saved;
    if (!ReadPlanFile(planFile, saved) || !saved.run) {
        problem = ConsoleText::kPlanNotReadable + planFile;
        return false;
    }
    plan = *saved.run;
    return true;
}

}  // namespace DataCompiler
