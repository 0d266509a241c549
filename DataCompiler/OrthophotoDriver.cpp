#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <osgDB/FileNameUtils>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DataCompiler/BlockOutputs.h"
#include "DataCompiler/BlockRecords.h"
#include "DataCompiler/BlockSidecars.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/DatasetTiles.h"
#include "DataCompiler/GeoTiffExport.h"
#include "DataCompiler/Georeference.h"
#include "DataCompiler/ImageFormats.h"
#include "DataCompiler/LeafCollection.h"
#include "DataCompiler/MetadataReader.h"
#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/MosaicStitching.h"
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/PipelinedStitching.h"
#include "DataCompiler/PipelinedTilePass.h"
#include "DataCompiler/PixelGrid.h"
#include "DataCompiler/Progress.h"
#include "DataCompiler/RunFolder.h"
#include "DataCompiler/RunRecorder.h"
#include "DataCompiler/TileAdmission.h"
#include "DataCompiler/TileIndexPart.h"
#include "DataCompiler/TileRendering.h"
#include "FileSystem/FileSystem.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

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
    return problem.empty()
               ? problem
               : std::string(ConsoleText::kImageTooLarge) + "\"" + fileName + "\" (" + problem + ")";
}

// The writers leave out images too large for their format (the tile images are PNG); the caller
// learns which, one warning per file, and the report gives it as the reason a block image is missing.
void WarnOfImagesPastFormatLimits(const TileIndex& index, const BlockBoxes& blockBoxes, double resolution,
                                  const std::string& outputFolder, const std::string& imageExtension,
                                  const std::function<void(const std::string&)>& warning,
                                  CRunRecorder& recorder)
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
// With `only`, just the blocks it marks, and not the map's own files: a slice of the blocks.
void SettleOutputs(CRunRecorder& recorder, const BlockBoxes& blockBoxes, const std::string& outputFolder,
                   const std::string& imageExtension, bool geoTiff, bool projectionFiles,
                   const std::vector<bool>* only = nullptr)
{
    bool anyBlock = false;
    for (std::size_t n = 0; n < blockBoxes.size(); ++n) {
        // The one empty block of an empty map has no frame and no files.
        if (!blockBoxes[n].valid() || (only != nullptr && !(*only)[n])) {
            continue;
        }
        anyBlock = true;
        std::vector<std::string> paths;
        std::vector<BlockOutputFile> files;
        for (const std::string& name :
             OutputNames::BlockFileNames(n, imageExtension, geoTiff, projectionFiles)) {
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

namespace {

// One run's settings, as the stages take them.
struct RunSettings {
    std::string dataFolder;    // prefix, ending with a separator
    std::string outputFolder;  // prefix, ending with a separator
    double resolution = 0.0;
    unsigned int maxImageSize = 0;
    std::string imageExtension;
    const SOrthophotoOptions* options = nullptr;
    // The digest of the dataset's tile folders, taken once the run may start.
    std::string tileList;

    std::uint64_t TileMemoryBudget() const
    {
        return options->tileMemoryBudget > 0 ? options->tileMemoryBudget
                                             : DefaultTileMemoryBudget(maxImageSize);
    }

    // The budget as asked for (0 for the default): the default follows the machine, and the
    // shards of one run may render on machines of different memory.
    RunOptions PartOptions(std::size_t shards) const
    {
        return RunOptions{NormalisedDataset(dataFolder), tileList, resolution, maxImageSize, imageExtension,
                          options->tileMemoryBudget,     shards};
    }
};

// A run's settings from an entry point's arguments; folders given without a closing separator get one.
RunSettings MakeRunSettings(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension,
                            const SOrthophotoOptions& options)
{
    return RunSettings{OutputNames::FolderPrefix(std::move(dataFolder)),
                       OutputNames::FolderPrefix(std::move(outputFolder)),
                       resolution,
                       maxImageSize,
                       std::move(imageExtension),
                       &options};
}

// Stage (a): the leaf groups of the named tile folders.
LeafGroups CollectStage(const RunSettings& run, const std::vector<std::string>& tileFolders,
                        const ProgressFn& progress, CRunRecorder& recorder)
{
    PrintProgressLine(ConsoleText::kCollectingLeaves);
    LeafGroups leafGroups;
    CollectLeafGroups(leafGroups, run.dataFolder + OutputNames::kTilesFolder, tileFolders, progress,
                      &recorder);
    return leafGroups;
}

// Stage (b): the groups rendered into tile images in temp/ and their entries in `index`.
void RenderStage(const RunSettings& run, const LeafGroups& leafGroups, const ProgressFn& progress,
                 CRunRecorder& recorder, TileIndex& index)
{
    PrintProgressLine(ConsoleText::kTakingPictures);
    TileAdmission admission;
    admission.budgetBytes = run.TileMemoryBudget();
    admission.recorder = &recorder;
    const SOrthophotoOptions& options = *run.options;
    if (options.straightforward) {
        RenderTileImages(index, leafGroups, run.resolution, run.outputFolder, progress, options.warning,
                         admission);
    } else {
        RenderTileImagesPipelined(index, leafGroups, run.resolution, run.outputFolder, progress,
                                  DefaultTilePassPipeline(), options.warning, admission);
    }
    recorder.DeliverWarnings();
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

// The layout of the map and what its outputs need to know of the dataset, before any block is stitched.
StitchedMap PlanStitchedMap(const RunSettings& run, const TileIndex& index, CRunRecorder& recorder)
{
    const SOrthophotoOptions& options = *run.options;
    StitchedMap map;
    const std::string metadataFile = run.dataFolder + OutputNames::kMetadataFile;
    ReadModelMetadata(map.srs, map.srsOrigin, metadataFile);
    map.reference = ReadGeoreference(map.srs, map.srsOrigin, metadataFile, options.warning);
    map.projectionFiles = !EsriProjectionText(map.reference.wkt).empty();
    map.largestTile = LargestTile(index);
    LayoutMosaicBlocks(map.blockBoxes, map.blockTiles, index, run.resolution, run.maxImageSize);
    WarnOfImagesPastFormatLimits(index, map.blockBoxes, run.resolution, run.outputFolder, run.imageExtension,
                                 options.warning, recorder);
    return map;
}

// Blocks `first` up to `end` of the map stitched, every output of each written; `blockDone` gets
// each block's record once its files are settled.
std::vector<SBlockRecord> StitchBlocksOf(const RunSettings& run, const TileIndex& index,
                                         const StitchedMap& map, std::size_t first, std::size_t end,
                                         const ProgressFn& progress, CRunRecorder& recorder,
                                         const std::function<void(const SBlockRecord&)>& blockDone = {})
{
    const SOrthophotoOptions& options = *run.options;
    const SStitchBlocks blocks{index,          map.blockTiles,    map.blockBoxes, run.outputFolder,
                               run.resolution, run.imageExtension};
    WarnOfOverlappingTiles(index, map.blockTiles, &recorder);
    const bool streamed = !options.straightforward && CanStreamBlocks(run.imageExtension);
    SBlockOutputSettings settings;
    settings.outputFolder = run.outputFolder;
    settings.imageExtension = run.imageExtension;
    settings.resolution = run.resolution;
    settings.streamImage = streamed;
    settings.pngCompression = options.pngCompression;
    settings.writeAhead = !options.straightforward;
    settings.reference = &map.reference;
    settings.recorder = &recorder;
    // The GeoTIFF writer, when asked for, sees every band right after its pass.
    std::unique_ptr<GeoTiffWriter> geoTiff;
    std::unique_ptr<MosaicBandSink> geoTiffBands;
    std::vector<MosaicBandSink*> extra;
    if (options.writeGeoTiff) {
        geoTiff = std::make_unique<GeoTiffWriter>(run.outputFolder, run.resolution, map.reference,
                                                  options.warning, &recorder);
        geoTiffBands = geoTiff->MakeBandSink();
        extra.push_back(geoTiffBands.get());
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
    return StitchBlockRangePipelined(blocks, first, end, streamed, pipeline, outputs.Sinks(), progress,
                                     &recorder, blockDone);
}

// Stage (c): the whole tile index laid out, stitched and every block's output written.
StitchedMap StitchStage(const RunSettings& run, const TileIndex& index, const ProgressFn& progress,
                        CRunRecorder& recorder)
{
    PrintProgressLine(ConsoleText::kStitchingImages);
    StitchedMap map = PlanStitchedMap(run, index, recorder);
    map.records = StitchBlocksOf(run, index, map, 0, map.blockBoxes.size(), progress, recorder);
    return map;
}

// The map's own files, from the records of its blocks: report.txt and the virtual mosaics.
void WriteMapFiles(const RunSettings& run, const StitchedMap& map, CRunRecorder& recorder)
{
    WriteMapReport(run.outputFolder, run.imageExtension, map.srs, map.srsOrigin, map.records, &recorder);
    if (run.options->writeGeoTiff) {
        WriteVirtualMosaics(run.outputFolder, map.records, run.options->warning, &recorder);
    }
}

// Stage (d): the map's own files, the report, and the run's temporary files removed unless kept
// (`shards` the parts among them).
void FinishStage(const RunSettings& run, StitchedMap& map, bool removeTemporary, std::size_t groups,
                 const TileIndex& index, std::size_t shards, CRunRecorder& recorder,
                 SOrthophotoReport& report)
{
    WriteMapFiles(run, map, recorder);
    recorder.DeliverWarnings();
    SettleOutputs(recorder, map.blockBoxes, run.outputFolder, run.imageExtension, run.options->writeGeoTiff,
                  map.projectionFiles);
    report = recorder.TakeReport();
    report.started = true;
    report.groups = groups;
    report.referenceSystem = map.reference.wkt;
    report.largestTileWidth = map.largestTile.width;
    report.largestTileHeight = map.largestTile.height;

    if (removeTemporary) {
        RemoveRunFiles(run.outputFolder, index, shards);
    } else if (shards == 0) {
        RecordRunTiles(run.outputFolder, run.PartOptions(0), index);
    }
    PrintProgressLine(ConsoleText::kFinished);
}

// The checks every run starts with; false, with the reason in the report, when it cannot start.
bool CanStart(RunSettings& run, SOrthophotoReport& report)
{
    report = SOrthophotoReport{};
    if (!IsUsableResolution(run.resolution)) {
        report.notStarted = ConsoleText::kUnusableResolution;
        return false;
    }
    if (!Platform::PathExists(run.dataFolder)) {
        report.notStarted = ConsoleText::kNoDataset + run.dataFolder;
        return false;
    }
    run.tileList = TileListDigest(run.dataFolder + OutputNames::kTilesFolder);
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

// Every part of a run of `shards`, checked: each there, finished and made with `expected`. The
// problems name the shards; none means `parts` holds them all in shard order.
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

}  // namespace

void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder, double resolution,
                                      unsigned int maxImageSize, std::string imageExtension,
                                      bool removeTemporary, const SOrthophotoOptions& options,
                                      SOrthophotoReport& report)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    if (!CanStart(run, report) || !CanReadTiles(options, report)) {
        return;
    }
    const CSceneReadSettings sceneReads(options);
    const CWorkerLimit workerLimit(options);
    PrepareTemporaryFolder(run.outputFolder);
    // One run per output folder: a second would share, and remove, the first one's tile images.
    std::unique_ptr<Platform::FolderLock> lock;
    if (!LockOutput(run.outputFolder, Platform::ELockMode::Exclusive, lock, report) ||
        !TakeTemporaryFolder(run.PartOptions(0), run.outputFolder, report)) {
        return;
    }
    CRunRecorder recorder(options.warning);
    const ProgressFn progress = CountingLeftOutTiles(options.progress, recorder);

    const LeafGroups leafGroups =
        CollectStage(run, ListTileFolders(run.dataFolder + OutputNames::kTilesFolder), progress, recorder);
    TileIndex index;
    RenderStage(run, leafGroups, progress, recorder, index);
    StitchedMap map = StitchStage(run, index, progress, recorder);
    FinishStage(run, map, removeTemporary, leafGroups.size(), index, 0, recorder, report);
}

void RenderOrthophotoShard(std::string dataFolder, std::string outputFolder, double resolution,
                           unsigned int maxImageSize, std::string imageExtension, unsigned int shard,
                           unsigned int shards, bool force, const SOrthophotoOptions& options,
                           SOrthophotoReport& report)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    if (!CanStart(run, report) || !CanReadTiles(options, report)) {
        return;
    }
    const CSceneReadSettings sceneReads(options);
    const CWorkerLimit workerLimit(options);
    if (shards == 0 || shard >= shards) {
        report.notStarted = ConsoleText::kNoSuchShard + ShardName(shard, shards);
        return;
    }
    PrepareTemporaryFolder(run.outputFolder);
    std::unique_ptr<Platform::FolderLock> lock;
    if (!LockOutput(run.outputFolder, Platform::ELockMode::Shared, lock, report) ||
        !TakeTemporaryFolder(run.PartOptions(shards), run.outputFolder, report)) {
        return;
    }
    const std::string shardFolder = run.outputFolder + OutputNames::ShardFolder(shard, shards);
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
    part.options = run.PartOptions(shards);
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

    CRunRecorder recorder(options.warning);
    const ProgressFn progress = CountingLeftOutTiles(options.progress, recorder);
    const LeafGroups leafGroups = CollectStage(
        run, TileFoldersOf(run.dataFolder + OutputNames::kTilesFolder, shard, shards), progress, recorder);
    RenderStage(run, leafGroups, progress, recorder, part.index);

    report = recorder.TakeReport();
    report.started = true;
    report.groups = leafGroups.size();
    part.groups = report.groups;
    part.tilesRendered = report.tilesRendered;
    part.skippedTiles = report.skippedTiles;
    part.skippedFiles = report.skippedFiles;
    part.failedOutputs = report.failedOutputs;
    part.finished = true;
    if (!WriteTileIndexPart(part, partPath)) {
        report.failedOutputs.push_back(SFileProblem{partPath, ConsoleText::kOutputNotWritten});
    }
    PrintProgressLine(ConsoleText::kFinished);
}

namespace {

// The start every stitch of shards shares: the folder locked in `mode`, the plan in temp/ this
// run's, every part whole; then the parts merged (in shard order; a stem is a rectangle, so a stem
// in two parts names one rectangle) into `index`, their tallies into `recorder`. False, with the
// reason in the report, when the stitch cannot start.
bool OpenShardStitch(const RunSettings& run, unsigned int shards, Platform::ELockMode mode,
                     std::unique_ptr<Platform::FolderLock>& lock, CRunRecorder& recorder, TileIndex& index,
                     std::size_t& groups, SOrthophotoReport& report)
{
    if (shards == 0) {
        report.notStarted = ConsoleText::kNoSuchShard + ShardName(0, 0);
        return false;
    }
    if (!LockOutput(run.outputFolder, mode, lock, report)) {
        return false;
    }
    // The tile images in temp/ are those of the run its plan names; another run's are never taken.
    RunOptions found;
    if (ReadRunPlan(run.outputFolder, found) && !(found == run.PartOptions(shards))) {
        report.notStarted =
            ConsoleText::kPartsNotUsable + OtherRunProblem(run.outputFolder, found, run.PartOptions(shards));
        return false;
    }
    std::vector<TileIndexPart> parts;
    const std::string problems = ReadAllParts(run.outputFolder, run.PartOptions(shards), parts);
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

std::string RecordPath(const std::string& outputFolder, std::size_t block)
{
    return outputFolder + OutputNames::BlockRecordFolder(block) + OutputNames::kBlockRecordFile;
}

// The files a block of this map must have put in place to count as whole.
std::vector<std::string> ExpectedBlockFiles(const RunSettings& run, const StitchedMap& map, std::size_t block)
{
    if (!map.blockBoxes[block].valid()) {
        return {};
    }
    return OutputNames::BlockFileNames(block, run.imageExtension, run.options->writeGeoTiff,
                                       map.projectionFiles);
}

// A saved block stitched from this index and layout, every file it must have in place under its
// final name, recorded as written.
bool IsWholeSavedBlock(const RunSettings& run, const StitchedMap& map, std::uint64_t digest,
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
    for (const std::string& name : ExpectedBlockFiles(run, map, record.block)) {
        const bool recorded =
            std::find(record.written.begin(), record.written.end(), name) != record.written.end();
        if (!recorded || !Platform::PathExists(run.outputFolder + name)) {
            return false;
        }
    }
    return true;
}

// Hands a saved block's files to the recorder as this process had written them.
void ReplaySavedBlock(const RunSettings& run, const SBlockRecord& record, CRunRecorder& recorder)
{
    for (const std::string& name : record.written) {
        if (Platform::PathExists(run.outputFolder + name)) {
            recorder.Output(run.outputFolder + name);
        }
    }
    for (const auto& [name, tile] : record.partial) {
        recorder.OutputPartial(run.outputFolder + name, tile);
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

}  // namespace

void StitchOrthophotoShards(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                            bool removeTemporary, const SOrthophotoOptions& options,
                            SOrthophotoReport& report)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    if (!CanStart(run, report)) {
        return;
    }
    std::unique_ptr<Platform::FolderLock> lock;
    CRunRecorder recorder(options.warning);
    TileIndex index;
    std::size_t groups = 0;
    if (!OpenShardStitch(run, shards, Platform::ELockMode::Exclusive, lock, recorder, index, groups,
                         report)) {
        return;
    }
    const CWorkerLimit workerLimit(options);
    const ProgressFn progress = CountingLeftOutTiles(options.progress, recorder);
    StitchedMap map = StitchStage(run, index, progress, recorder);
    FinishStage(run, map, removeTemporary, groups, index, shards, recorder, report);
}

void StitchOrthophotoSlice(std::string dataFolder, std::string outputFolder, double resolution,
                           unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                           unsigned int slice, unsigned int slices, const SOrthophotoOptions& options,
                           SOrthophotoReport& report)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    if (!CanStart(run, report)) {
        return;
    }
    if (slices == 0 || slice >= slices) {
        report.notStarted = ConsoleText::kNoSuchSlice + SliceName(slice, slices);
        return;
    }
    // Slices share the folder with each other, and each holds its own blocks alone.
    std::unique_ptr<Platform::FolderLock> lock;
    CRunRecorder recorder(options.warning);
    TileIndex index;
    std::size_t groups = 0;
    if (!OpenShardStitch(run, shards, Platform::ELockMode::Shared, lock, recorder, index, groups, report)) {
        return;
    }
    const CWorkerLimit workerLimit(options);
    const ProgressFn progress = CountingLeftOutTiles(options.progress, recorder);
    PrintProgressLine(ConsoleText::kStitchingImages);
    StitchedMap map = PlanStitchedMap(run, index, recorder);
    const auto [first, end] = BlocksOfSlice(map.blockBoxes, run.resolution, slice, slices);
    const std::uint64_t digest = TileIndexDigest(index);
    std::vector<std::unique_ptr<Platform::FolderLock>> blockLocks;
    std::vector<bool> toStitch(map.blockBoxes.size(), false);
    for (std::size_t n = first; n < end; ++n) {
        const std::string folder = run.outputFolder + OutputNames::BlockRecordFolder(n);
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::unique_ptr<Platform::FolderLock> blockLock;
        if (Platform::LockFolder(folder, Platform::ELockMode::Exclusive, blockLock) ==
            Platform::ELockResult::Busy) {
            report.notStarted = ConsoleText::kBlockBusy + std::to_string(n);
            return;
        }
        blockLocks.push_back(std::move(blockLock));
        SSavedBlock saved;
        if (ReadSavedBlock(RecordPath(run.outputFolder, n), saved) && saved.record.block == n &&
            IsWholeSavedBlock(run, map, digest, saved)) {
            continue;
        }
        // A block stitched again has no record until its files are settled anew.
        std::filesystem::remove(RecordPath(run.outputFolder, n), ignored);
        toStitch[n] = true;
    }
    const auto saveRecord = [&](const SBlockRecord& record) {
        SSavedBlock saved{record, SliceName(slice, slices), digest};
        if (!WriteSavedBlock(RecordPath(run.outputFolder, record.block), saved)) {
            recorder.OutputFailed(RecordPath(run.outputFolder, record.block), ConsoleText::kOutputNotWritten);
        }
    };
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
            StitchBlocksOf(run, index, map, n, runEnd, progress, recorder, saveRecord);
        map.records.insert(map.records.end(), records.begin(), records.end());
        n = runEnd;
    }
    recorder.DeliverWarnings();
    SettleOutputs(recorder, map.blockBoxes, run.outputFolder, run.imageExtension, options.writeGeoTiff,
                  map.projectionFiles, &toStitch);
    report = recorder.TakeReport();
    report.started = true;
    report.groups = groups;
    for (std::size_t n = first; n < end; ++n) {
        report.blocksReused += toStitch[n] ? 0 : 1;
    }
    report.referenceSystem = map.reference.wkt;
    PrintProgressLine(ConsoleText::kFinished);
}

void FinishOrthophotoSlices(std::string dataFolder, std::string outputFolder, double resolution,
                            unsigned int maxImageSize, std::string imageExtension, unsigned int shards,
                            bool removeTemporary, const SOrthophotoOptions& options,
                            SOrthophotoReport& report)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    if (!CanStart(run, report)) {
        return;
    }
    // No slice may still be writing: the finish holds the folder alone.
    std::unique_ptr<Platform::FolderLock> lock;
    CRunRecorder recorder(options.warning);
    TileIndex index;
    std::size_t groups = 0;
    if (!OpenShardStitch(run, shards, Platform::ELockMode::Exclusive, lock, recorder, index, groups,
                         report)) {
        return;
    }
    StitchedMap map = PlanStitchedMap(run, index, recorder);
    const std::uint64_t digest = TileIndexDigest(index);
    std::vector<std::size_t> missing;
    std::size_t slices = 0;
    for (std::size_t n = 0; n < map.blockBoxes.size(); ++n) {
        SSavedBlock saved;
        if (!ReadSavedBlock(RecordPath(run.outputFolder, n), saved) || saved.record.block != n ||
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
        report.notStarted = MissingBlocksText(missing, map.blockBoxes, run.resolution, slices);
        return;
    }
    for (const SBlockRecord& record : map.records) {
        ReplaySavedBlock(run, record, recorder);
    }
    FinishStage(run, map, removeTemporary, groups, index, shards, recorder, report);
    if (removeTemporary) {
        std::error_code ignored;
        std::filesystem::remove_all(run.outputFolder + OutputNames::kBlocksFolder, ignored);
    }
}

std::vector<bool> FinishedOrthophotoShards(std::string dataFolder, std::string outputFolder,
                                           double resolution, unsigned int maxImageSize,
                                           std::string imageExtension, unsigned int shards,
                                           const SOrthophotoOptions& options)
{
    RunSettings run = MakeRunSettings(std::move(dataFolder), std::move(outputFolder), resolution,
                                      maxImageSize, std::move(imageExtension), options);
    run.tileList = TileListDigest(run.dataFolder + OutputNames::kTilesFolder);
    const RunOptions expected = run.PartOptions(shards);
    std::vector<bool> finished(shards, false);
    for (std::size_t shard = 0; shard < shards; ++shard) {
        TileIndexPart part;
        std::string problem;
        finished[shard] = ReadUsablePart(run.outputFolder, expected, shard, part, problem);
    }
    return finished;
}

void MakeOrthophotoTemporaryFolder(std::string outputFolder) { PrepareTemporaryFolder(outputFolder); }

}  // namespace DataCompiler
