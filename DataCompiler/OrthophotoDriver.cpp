#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <osgDB/FileNameUtils>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DataCompiler/BlockSidecars.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/DatasetTiles.h"
#include "DataCompiler/GeoTiffExport.h"
#include "DataCompiler/Georeference.h"
#include "DataCompiler/ImageFormats.h"
#include "DataCompiler/LeafCollection.h"
#include "DataCompiler/MetadataReader.h"
#include "DataCompiler/MosaicGeoTiffs.h"
#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/MosaicStitching.h"
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/PipelinedStitching.h"
#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/PixelGrid.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/RenderedGroups.h"
#include "DataCompiler/RunFolder.h"
#include "DataCompiler/RunPlan.h"
#include "DataCompiler/RunRecorder.h"
#include "DataCompiler/ThreadPool.h"
#include "DataCompiler/TileAdmission.h"
#include "DataCompiler/TileIndexPart.h"
#include "DataCompiler/TileRendering.h"
#include "FileSystem/FileSystem.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// The spec's entry point prints its progress lines on standard output, each ended and flushed at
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

// Once every write is done: each block's files are all new, or the report says which are not
// (an older file standing beside new ones is removed), and the run's own files are there.
void SettleOutputs(const SRunPlan& plan, CRunRecorder& recorder, bool projectionFiles)
{
    const std::string& outputFolder = plan.outputFolder;
    const bool geoTiff = plan.options->writeGeoTiff;
    bool anyBlock = false;
    for (std::size_t n = 0; n < plan.blocks.size(); ++n) {
        // The one empty block of an empty map has no frame and no files.
        if (!plan.blocks[n].box.valid()) {
            continue;
        }
        anyBlock = true;
        std::vector<std::string> paths;
        std::vector<BlockOutputFile> files;
        for (const std::string& name :
             OutputNames::BlockFileNames(n, plan.imageExtension, geoTiff, projectionFiles)) {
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

// Stage (a): the leaf groups of the named tile folders.
LeafGroups CollectStage(const SRunPlan& plan, const std::vector<std::string>& tileFolders,
                        const ProgressFn& progress, CRunRecorder& recorder)
{
    AnnounceStage(plan, ConsoleText::kCollectingLeaves);
    LeafGroups leafGroups;
    CollectLeafGroups(leafGroups, plan.dataFolder + OutputNames::kTilesFolder, tileFolders, progress,
                      &recorder);
    // The collection reports from the pool's workers, which never stop the run themselves.
    plan.StopIfAsked();
    return leafGroups;
}

// Stage (b): the groups rendered into tile images in temp/ and their entries in `index`. Groups an
// earlier stopped run of this plan left whole are taken as they are; every group whose images are
// whole is recorded at once, and a stop asked for ends the pass before its next group. Tile images
// that only this run reads (`transientTiles`) are written in the run's own fast format; kept ones,
// and a shard's, are PNG.
void RenderStage(const SRunPlan& plan, const LeafGroups& leafGroups, bool reuseRendered, bool transientTiles,
                 const ProgressFn& progress, CRunRecorder& recorder, TileIndex& index, std::size_t& reused)
{
    AnnounceStage(plan, ConsoleText::kTakingPictures);
    reused = 0;
    const LeafGroups toRender =
        reuseRendered ? TakeRenderedGroups(leafGroups, plan.outputFolder, index, reused) : leafGroups;
    CRenderedGroupsRecord rendered(plan.outputFolder);
    TileAdmission admission;
    admission.budgetBytes = plan.TileMemoryBudget();
    admission.recorder = &recorder;
    admission.admitted = [&plan, &rendered](const std::vector<std::string>& group, const TileRect& rect) {
        // Thrown on the pass's thread, it ends the pass as any failure of a group does.
        plan.StopIfAsked();
        rendered.Admitted(group, rect);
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
    Georeference reference;
    // Whether the blocks have projection files: the reference system has an ESRI form.
    bool projectionFiles = false;
    TileRect largestTile;
    std::unique_ptr<GeoTiffWriter> geoTiff;
    // Both go before the writer they feed, once it has finished.
    MosaicSink geoTiffSink;
    std::unique_ptr<MosaicBandSink> geoTiffBands;
};

// Every block whose world file was written gets the sidecars that place it in the reference system.
void WriteSidecarsOfPlacedBlocks(const SRunPlan& plan, const StitchedMap& map, CRunRecorder& recorder)
{
    const std::string worldExtension = OutputNames::WorldFileExtension(plan.imageExtension);
    for (std::size_t n = 0; n < plan.blocks.size(); ++n) {
        const std::string world =
            plan.outputFolder + std::to_string(n) + OutputNames::kBlockImageInfix + worldExtension;
        if (recorder.WasWritten(world) && plan.blocks[n].framed) {
            WriteBlockSidecars(plan.outputFolder, n, plan.imageExtension, plan.blocks[n].frame,
                               plan.resolution, map.reference, &recorder);
        }
    }
}

// Stage (c): the whole tile index laid out, stitched and every block's output written.
StitchedMap StitchStage(SRunPlan& plan, const TileIndex& index, const ProgressFn& progress,
                        CRunRecorder& recorder)
{
    const SOrthophotoOptions& options = *plan.options;
    const std::string& outputFolder = plan.outputFolder;
    const std::string& imageExtension = plan.imageExtension;
    const double resolution = plan.resolution;
    std::string srs;
    std::string srsOrigin;
    const std::string metadataFile = plan.dataFolder + OutputNames::kMetadataFile;
    ReadModelMetadata(srs, srsOrigin, metadataFile);

    AnnounceStage(plan, ConsoleText::kStitchingImages);
    StitchedMap map;
    map.reference = ReadGeoreference(srs, srsOrigin, metadataFile,
                                     plan.diagnostics->WarningsOf(EWarningCode::ReferenceSystem));
    map.projectionFiles = !EsriProjectionText(map.reference.wkt).empty();
    map.largestTile = LargestTile(index);
    BlockBoxes blockBoxes;
    BlockTiles blockTiles;
    LayoutMosaicBlocks(blockBoxes, blockTiles, index, resolution, plan.maxImageSize);
    PlanBlockFrames(plan, blockBoxes);
    WarnOfImagesPastFormatLimits(plan, index, recorder);
    // The GeoTIFF writer, when asked for, sees every mosaic right after its pass.
    if (options.writeGeoTiff) {
        map.geoTiff =
            std::make_unique<GeoTiffWriter>(outputFolder, resolution, map.reference,
                                            plan.diagnostics->WarningsOf(EWarningCode::GeoTiff), &recorder);
        map.geoTiff->SetCreationOptions(options.geoTiffCreationOptions);
        map.geoTiffSink = map.geoTiff->MakeSink();
        map.geoTiffBands = map.geoTiff->MakeBandSink();
    }
    const MosaicSink* sink = map.geoTiff ? &map.geoTiffSink : nullptr;
    // The stage starts now, so its time counts from here rather than from the first block's end.
    ReportProgress(progress, EOrthophotoStage::StitchBlocks, 0,
                   std::min(blockBoxes.size(), blockTiles.size()));
    if (options.straightforward) {
        StitchMosaicBlocks(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension, srs,
                           srsOrigin, progress, sink, nullptr, &recorder);
    } else {
        StitchPipeline pipeline = DefaultStitchPipeline();
        pipeline.pngCompression = options.pngCompression;
        StitchMosaicBlocksPipelined(index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension,
                                    srs, srsOrigin, progress, sink, pipeline, &recorder,
                                    map.geoTiffBands.get());
    }
    WriteSidecarsOfPlacedBlocks(plan, map, recorder);
    return map;
}

// Each reported block's place and size, as its image's georeference gives them.
void PlaceReportedBlocks(const SRunPlan& plan, const SrsOrigin& origin, SOrthophotoReport& report)
{
    for (auto* blocks : {&report.blocks, &report.partialBlocks}) {
        for (SWrittenBlock& block : *blocks) {
            if (block.number >= plan.blocks.size() || !plan.blocks[block.number].framed) {
                continue;
            }
            const BlockFrame& frame = plan.blocks[block.number].frame;
            const std::array<double, 6> transform =
                BlockGeoTransform(frame.x0, frame.y0, frame.height, plan.resolution, origin);
            block.west = transform[0];
            block.north = transform[3];
            block.east = transform[0] + transform[1] * frame.width;
            block.south = transform[3] + transform[5] * frame.height;
            block.width = frame.width;
            block.height = frame.height;
        }
    }
}

// Stage (d): the virtual mosaics, the report, and the run's temporary files removed unless kept.
void FinishStage(const SRunPlan& plan, StitchedMap& map, std::size_t groups, const TileIndex& index,
                 CRunRecorder& recorder, SOrthophotoReport& report)
{
    if (map.geoTiff) {
        map.geoTiff->Finish();
        if (plan.options->writeMosaic) {
            WriteMosaicGeoTiffs(plan.outputFolder, map.geoTiff->Orthophotos(), map.geoTiff->Dsms(),
                                plan.diagnostics->WarningsOf(EWarningCode::GeoTiff), &recorder);
        }
    }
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
    PlaceReportedBlocks(plan, map.reference.origin, report);

    if (plan.removeTemporary) {
        RemoveRunFiles(plan.outputFolder, index, plan.shards);
    } else if (plan.shards == 0) {
        RecordRunTiles(plan.outputFolder, plan.Shape(), index);
        // The run is whole: a later one renders its tiles anew, as a run always did.
        ForgetRenderedGroups(plan.outputFolder);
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

enum class ERunKind { Whole, Shard, Stitch };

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
    if (kind != ERunKind::Stitch && !CanReadTiles(*plan.options, report)) {
        return false;
    }
    if (kind != ERunKind::Whole && plan.shards == 0) {
        report.notStarted = ConsoleText::kNoSuchShard + ShardName(0, 0);
        return false;
    }
    if (kind != ERunKind::Stitch) {
        hold.sceneReads.emplace(*plan.options);
    }
    hold.workerLimit.emplace(*plan.options);
    hold.sharedWorkers.emplace();
    if (!plan.printsProgressLines) {
        hold.sceneWarnings.emplace(plan);
    }
    if (kind != ERunKind::Stitch) {
        PrepareTemporaryFolder(plan.outputFolder);
    }
    // One run per output folder: a second would share, and remove, the first one's tile images.
    const Platform::ELockMode mode =
        kind == ERunKind::Shard ? Platform::ELockMode::Shared : Platform::ELockMode::Exclusive;
    if (!LockOutput(plan.outputFolder, mode, hold.lock, report)) {
        return false;
    }
    if (kind != ERunKind::Stitch) {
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
        RenderStage(plan, leafGroups, true, plan.removeTemporary, progress, recorder, index,
                    report.tilesReused);
        StitchedMap map = StitchStage(plan, index, progress, recorder);
        FinishStage(plan, map, leafGroups.size(), index, recorder, report);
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

void StitchOrthophotoShards(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                            bool removeTemporary, const SOrthophotoOptions& options,
                            SOrthophotoReport& report)
{
    SRunPlan plan = MakeRunPlan(std::move(dataFolder), std::move(outputFolder), resolution, maxImageSize,
                                std::move(imageExtension), removeTemporary, shards, options);
    SRunHold hold;
    if (!OpenRun(plan, ERunKind::Stitch, report, hold)) {
        return;
    }
    std::vector<TileIndexPart> parts;
    const std::string problems = ReadAllParts(plan.outputFolder, plan.Shape(), parts);
    if (!problems.empty()) {
        report.notStarted = ConsoleText::kPartsNotUsable + problems;
        return;
    }
    CRunRecorder recorder(plan.diagnostics->WarningsOf(EWarningCode::TileProblem));
    const ProgressFn progress = plan.Progress([&recorder] { return recorder.TilesLeftOut(); });
    // Merged in shard order; a stem is a rectangle, so a stem in two parts names one rectangle.
    TileIndex index;
    std::size_t groups = 0;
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
    RunUntilStopped(plan, recorder, report, [&] {
        StitchedMap map = StitchStage(plan, index, progress, recorder);
        FinishStage(plan, map, groups, index, recorder, report);
    });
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

}  // namespace DataCompiler
