// vantrel ortho: turns an oblique-photography dataset into an orthophoto map.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <osg/Notify>
#include <osg/ref_ptr>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Command.h"
#include "DataCompiler/DataCompiler.h"
#include "Display.h"
#include "FileSystemMessage.h"
#include "GdalOptions.h"
#include "Interrupt.h"
#include "ProgressDisplay.h"
#include "RunAccount.h"
#include "Scene/SceneText.h"
#include "SlurmSubmission.h"
#include "ToolText.h"

namespace {

// OpenSceneGraph's diagnostics go to stderr (the tool's own handler sends them there), below the
// progress bar while the display lives: a bar in the way is ended first.
class CDisplayNotifyHandler : public osg::NotifyHandler {
public:
    explicit CDisplayNotifyHandler(Tool::CProgressDisplay& display) : m_display(display) {}
    void notify(osg::NotifySeverity, const char* message) override { m_display.Notice(message); }

private:
    Tool::CProgressDisplay& m_display;
};

// Routes OpenSceneGraph's messages, and the library's warnings about skipped scene files, through
// the display while it lives, as before afterwards.
class CNotifyThroughDisplay {
public:
    explicit CNotifyThroughDisplay(Tool::CProgressDisplay& display)
        : m_previous(osg::getNotifyHandler()),
          m_previousSceneWarnings(Vantrel::SetSceneWarningHandler([&display](const std::string& message) {
              display.Notice(ConsoleText::kWarningPrefix + message + "\n");
          }))
    {
        osg::setNotifyHandler(new CDisplayNotifyHandler(display));
    }
    ~CNotifyThroughDisplay()
    {
        osg::setNotifyHandler(m_previous.get());
        Vantrel::SetSceneWarningHandler(std::move(m_previousSceneWarnings));
    }
    CNotifyThroughDisplay(const CNotifyThroughDisplay&) = delete;
    CNotifyThroughDisplay& operator=(const CNotifyThroughDisplay&) = delete;

private:
    osg::ref_ptr<osg::NotifyHandler> m_previous;
    Vantrel::SceneWarningHandler m_previousSceneWarnings;
};

struct SOrthoArguments {
    std::string dataset;
    std::string output;
    double resolution = 0.1;
    std::int64_t maxSize = 8000;
    std::string extension = "png";
    bool keepTemporary = false;
    bool geoTiff = false;
    // One Cloud-Optimized orthophoto and height model over all blocks; implies geoTiff.
    bool mosaic = false;
    bool allowNoSrs = false;
    bool straightforward = false;
    DataCompiler::EPngCompression pngCompression = DataCompiler::EPngCompression::Balanced;
    std::int64_t tileMemoryMiB = 0;   // 0: the library's default
    std::int64_t sceneMemoryMiB = 0;  // 0: the library's default
    bool unchecked = false;
    // Leaves out the map page (index.html and the map data it shows).
    bool noMapPage = false;
    // A run split into shards: this process runs shard K of N (--shard K/N), or the stitch of N
    // parts (--stitch N), or submits the whole run to Slurm (--slurm N).
    std::string shard;
    unsigned int stitch = 0;
    unsigned int slurm = 0;
    // Whether --stitch or --slurm was given at all: 0 of either is a usage error, not a whole run.
    bool stitchGiven = false;
    bool slurmGiven = false;
    bool force = false;
    // A stitch spread over processes: slice K of M of the blocks (--blocks K/M), or the finish that
    // writes the map's own files once every slice is whole (--finish); --stitch-tasks M submits
    // such slices to Slurm.
    std::string blocks;
    bool finish = false;
    unsigned int stitchTasks = 0;
    std::vector<std::string> sbatchArguments;
    bool wait = false;
    bool quiet = false;
    bool verbose = false;
    std::int64_t threads = 0;  // 0: every processor the process may use
    // GDAL's -co KEY=VALUE for the GeoTIFFs, and --config KEY VALUE for the run.
    std::vector<std::string> creationOptions;
    std::vector<std::pair<std::string, std::string>> gdalConfig;
    std::string reportJson;  // --report-json FILE
    // --oblique DIRECTION (empty: the vertical map), --tilt DEG, --reference-height H.
    std::string oblique;
    double tilt = 45.0;
    bool tiltGiven = false;
    double referenceHeight = 0.0;
    bool referenceHeightGiven = false;
    // The one view this run makes; `all` runs one copy of the arguments per direction.
    DataCompiler::EViewDirection direction = DataCompiler::EViewDirection::Vertical;
    // --plan FILE: a task of a run split across processes, every setting taken from the run's plan.
    std::string plan;
    // Run settings given beside --plan, which a task may not have of its own.
    std::vector<std::string> settingsBesidePlan;
};

constexpr const char* kAllDirections = "all";

// The oblique directions by the names the tool takes and gives their folders.
const std::pair<const char*, DataCompiler::EViewDirection> kObliqueDirections[] = {
    {"north", DataCompiler::EViewDirection::North},
    {"east", DataCompiler::EViewDirection::East},
    {"south", DataCompiler::EViewDirection::South},
    {"west", DataCompiler::EViewDirection::West}};

bool ParseObliqueDirection(const std::string& name, DataCompiler::EViewDirection& direction)
{
    for (const auto& [text, value] : kObliqueDirections) {
        if (name == text) {
            direction = value;
            return true;
        }
    }
    return false;
}

std::string DirectionName(DataCompiler::EViewDirection direction)
{
    for (const auto& [text, value] : kObliqueDirections) {
        if (value == direction) {
            return text;
        }
    }
    return "vertical";
}

// Rules: a direction the tool knows; --tilt and --reference-height only with it, a tilt from 5 to
// 70 degrees and a finite height; a view made in this process, and not joined into a mosaic.
void CheckObliqueArguments(const SOrthoArguments& arguments)
{
    DataCompiler::EViewDirection direction = DataCompiler::EViewDirection::Vertical;
    const bool oblique = !arguments.oblique.empty();
    if (oblique && arguments.oblique != kAllDirections &&
        !ParseObliqueDirection(arguments.oblique, direction)) {
        throw Tool::ToolError(ConsoleText::kToolObliqueDirections, Tool::kExitUsage);
    }
    if (!oblique && (arguments.tiltGiven || arguments.referenceHeightGiven)) {
        throw Tool::ToolError(ConsoleText::kToolTiltNeedsOblique, Tool::kExitUsage);
    }
    if (!oblique) {
        return;
    }
    if (!(arguments.tilt >= 5.0 && arguments.tilt <= 70.0)) {
        throw Tool::ToolError(ConsoleText::kToolTiltRange, Tool::kExitUsage);
    }
    if (!std::isfinite(arguments.referenceHeight)) {
        throw Tool::ToolError(ConsoleText::kToolReferenceHeightNumber, Tool::kExitUsage);
    }
    const bool split = !arguments.shard.empty() || arguments.stitchGiven || arguments.slurmGiven;
    if (split && (arguments.oblique == kAllDirections || !arguments.referenceHeightGiven)) {
        throw Tool::ToolError(ConsoleText::kToolObliqueSplitNeedsPlane, Tool::kExitUsage);
    }
    if (arguments.mosaic) {
        throw Tool::ToolError(ConsoleText::kToolObliqueNoMosaic, Tool::kExitUsage);
    }
}

// "K/N" with 0 <= K < N; false otherwise.
bool ParseShard(const std::string& text, unsigned int& shard, unsigned int& shards)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
        text.find_first_not_of("0123456789/") != std::string::npos ||
        text.find('/', slash + 1) != std::string::npos || slash > 9 || text.size() - slash - 1 > 9) {
        return false;
    }
    shard = static_cast<unsigned int>(std::stoul(text.substr(0, slash)));
    shards = static_cast<unsigned int>(std::stoul(text.substr(slash + 1)));
    return shards > 0 && shard < shards;
}

void CheckShardArguments(const SOrthoArguments& arguments)
{
    if ((arguments.stitchGiven && arguments.stitch == 0) || (arguments.slurmGiven && arguments.slurm == 0)) {
        throw Tool::ToolError("--stitch and --slurm take the number of shards N, at least 1",
                              Tool::kExitUsage);
    }
    const int modes =
        (arguments.shard.empty() ? 0 : 1) + (arguments.stitch > 0 ? 1 : 0) + (arguments.slurm > 0 ? 1 : 0);
    if (modes > 1) {
        throw Tool::ToolError("--shard, --stitch and --slurm are different runs; give one of them",
                              Tool::kExitUsage);
    }
    unsigned int shard = 0;
    unsigned int shards = 0;
    unsigned int slice = 0;
    unsigned int slices = 0;
    if (!arguments.shard.empty() && !ParseShard(arguments.shard, shard, shards)) {
        throw Tool::ToolError("--shard must be K/N with 0 <= K < N, such as 0/4", Tool::kExitUsage);
    }
    if (arguments.force && arguments.shard.empty() && arguments.slurm == 0) {
        throw Tool::ToolError("--force applies to --shard and --slurm runs only", Tool::kExitUsage);
    }
    if (!arguments.reportJson.empty() && arguments.slurm > 0) {
        throw Tool::ToolError("--report-json applies to runs in this process, not to --slurm submissions",
                              Tool::kExitUsage);
    }
    if ((arguments.wait || !arguments.sbatchArguments.empty()) && arguments.slurm == 0) {
        throw Tool::ToolError("--wait and --sbatch-arg apply to --slurm runs only", Tool::kExitUsage);
    }
    if ((!arguments.blocks.empty() || arguments.finish) && arguments.stitch == 0) {
        throw Tool::ToolError("--blocks and --finish apply to --stitch runs only", Tool::kExitUsage);
    }
    if (!arguments.blocks.empty() && arguments.finish) {
        throw Tool::ToolError("--blocks and --finish are different runs; give one of them", Tool::kExitUsage);
    }
    if (!arguments.blocks.empty() && !ParseShard(arguments.blocks, slice, slices)) {
        throw Tool::ToolError("--blocks must be K/M with 0 <= K < M, such as 0/4", Tool::kExitUsage);
    }
    if (arguments.stitchTasks > 0 && arguments.slurm == 0) {
        throw Tool::ToolError("--stitch-tasks applies to --slurm runs only", Tool::kExitUsage);
    }
}

std::int64_t LargestMaxSize(const SOrthoArguments& arguments)
{
    return DataCompiler::LargestMaxImageSize(arguments.extension, arguments.straightforward);
}

// More threads than this is a mistyped number, not a machine.
constexpr std::int64_t kMostThreads = 4096;

// Rules, checked before anything is read: a positive, finite resolution; a size limit from 1
// to LargestMaxSize; an extension of letters and digits (it becomes part of every output file
// name) that an image writer handles.
void CheckArguments(const SOrthoArguments& arguments)
{
    if (!(arguments.resolution > 0.0) || !std::isfinite(arguments.resolution)) {
        throw Tool::ToolError("--resolution must be a positive number (ground units per pixel)",
                              Tool::kExitUsage);
    }
    const std::int64_t largest = LargestMaxSize(arguments);
    if (arguments.maxSize < 1 || arguments.maxSize > largest) {
        throw Tool::ToolError("--max-size must be a whole number of pixels from 1 to " +
                                  std::to_string(largest) +
                                  ", the largest block the chosen format and run can hold",
                              Tool::kExitUsage);
    }
    // At most 2^40 MiB, so the budget in bytes fits 64 bits.
    if (arguments.sceneMemoryMiB < 0 || arguments.sceneMemoryMiB > (std::int64_t{1} << 40)) {
        throw Tool::ToolError("--scene-memory must be a number of MiB from 0 to 2^40", Tool::kExitUsage);
    }
    if (arguments.tileMemoryMiB < 0 || arguments.tileMemoryMiB > (std::int64_t{1} << 40)) {
        throw Tool::ToolError("--tile-memory must be a whole number of MiB, 0 for the default",
                              Tool::kExitUsage);
    }
    const std::string& extension = arguments.extension;
    bool plain = !extension.empty() && extension.size() <= 16;
    for (const char c : extension) {
        plain = plain && std::isalnum(static_cast<unsigned char>(c)) != 0;
    }
    if (!plain) {
        throw Tool::ToolError(
            "--ext must be a file extension of letters and digits, without the dot, such as png",
            Tool::kExitUsage);
    }
    const std::string writerProblem = DataCompiler::ImageWriterProblem(extension);
    if (!writerProblem.empty()) {
        throw Tool::ToolError(
            writerProblem + "; the extensions known here are " + DataCompiler::WritableImageExtensions(),
            Tool::kExitUsage);
    }
    if (arguments.threads < 0 || arguments.threads > kMostThreads) {
        throw Tool::ToolError(ConsoleText::kToolThreadsRange, Tool::kExitUsage);
    }
    if (arguments.quiet && arguments.verbose) {
        throw Tool::ToolError(ConsoleText::kToolQuietAndVerbose, Tool::kExitUsage);
    }
    if (arguments.allowNoSrs && !arguments.geoTiff && !arguments.mosaic) {
        throw Tool::ToolError("--allow-no-srs applies to --mosaic and --geotiff runs only", Tool::kExitUsage);
    }
    if (!arguments.creationOptions.empty() && !arguments.geoTiff && !arguments.mosaic) {
        throw Tool::ToolError(ConsoleText::kToolCreationOptionsNeedGeoTiff, Tool::kExitUsage);
    }
    const std::string problem = Tool::GeoTiffCreationOptionsProblem(arguments.creationOptions);
    if (!problem.empty()) {
        throw Tool::ToolError(problem, Tool::kExitUsage);
    }
}

void CheckDataset(const std::string& dataset)
{
    std::error_code error;
    if (!std::filesystem::is_directory(dataset, error)) {
        throw Tool::ToolError("dataset folder " + dataset + " does not exist");
    }
    if (!std::filesystem::is_directory(std::filesystem::path(dataset) / "Data", error)) {
        throw Tool::ToolError("dataset folder " + dataset + " holds no Data folder of tiles");
    }
}

std::string Plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "2 over the tile memory budget, 1 unreadable"
std::string SkipBreakdown(const std::vector<DataCompiler::SSkippedTile>& skipped)
{
    using DataCompiler::ETileSkip;
    const std::pair<ETileSkip, const char*> reasons[] = {
        {ETileSkip::OverBudget, ConsoleText::kToolSkipOverBudget},
        {ETileSkip::TooLargeForImage, ConsoleText::kToolSkipTooLarge},
        {ETileSkip::Unreadable, ConsoleText::kToolSkipUnreadable},
        {ETileSkip::NoExtent, ConsoleText::kToolSkipNoExtent},
        {ETileSkip::OffGrid, ConsoleText::kToolSkipOffGrid},
        {ETileSkip::RenderFailed, ConsoleText::kToolSkipRenderFailed}};
    std::string text;
    for (const auto& [reason, label] : reasons) {
        const auto count = std::count_if(skipped.begin(), skipped.end(), [reason = reason](const auto& tile) {
            return tile.reason == reason;
        });
        if (count > 0) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + label;
        }
    }
    return text;
}

bool AllSkippedFor(const DataCompiler::SOrthophotoReport& report,
                   std::initializer_list<DataCompiler::ETileSkip> reasons)
{
    return !report.skippedTiles.empty() &&
           std::all_of(report.skippedTiles.begin(), report.skippedTiles.end(),
                       [reasons](const DataCompiler::SSkippedTile& tile) {
                           return std::find(reasons.begin(), reasons.end(), tile.reason) != reasons.end();
                       });
}

// Why the map holds no block, in the words of its cause.
std::string EmptyMapCause(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report)
{
    using DataCompiler::ETileSkip;
    std::ostringstream text;
    if (report.groups == 0) {
        text << ConsoleText::kToolNoTiles << arguments.dataset;
    } else if (AllSkippedFor(report,
                             {ETileSkip::OverBudget, ETileSkip::TooLargeForImage, ETileSkip::OffGrid})) {
        text << ConsoleText::kToolEveryTileTooLarge << arguments.resolution << " ("
             << report.skippedTiles.front().detail << ")" << ConsoleText::kToolChooseCoarser;
    } else if (AllSkippedFor(report, {ETileSkip::Unreadable})) {
        text << ConsoleText::kToolNoTileReadable << arguments.dataset;
    } else {
        text << ConsoleText::kToolNoTileRendered << SkipBreakdown(report.skippedTiles) << ")";
    }
    return text.str();
}

// Why blocks were written with nothing drawn in them: most often tiles of a pixel or two, which
// the renders leave empty.
std::string NothingDrawnCause(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report)
{
    constexpr int kFewPixels = 4;
    std::ostringstream text;
    text << ConsoleText::kToolNothingDrawn;
    const std::string size =
        std::to_string(report.largestTileWidth) + " x " + std::to_string(report.largestTileHeight);
    if (std::max(report.largestTileWidth, report.largestTileHeight) <= kFewPixels) {
        text << ConsoleText::kToolLargestTileIs << size << ConsoleText::kToolPixelsAtResolution
             << arguments.resolution << ConsoleText::kToolChooseFiner;
    } else {
        text << ConsoleText::kToolRendersShowNothing << size << ConsoleText::kToolPixelsSeenFromAbove;
    }
    return text.str();
}

// "4 blocks written (12 files) into out, 3.20 MB in 1m 05s, CRS EPSG:4547 (CGCS2000 / ...); 1 of 5
// tiles left out (1 over the tile memory budget)",
// "0 blocks written, 1 in part (2 files) into out, 210 kB in 4s, CRS none; 1 output missing or partial"
std::string RunSummary(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report,
                       double seconds)
{
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto* blocks : {&report.blocks, &report.partialBlocks}) {
        for (const DataCompiler::SWrittenBlock& block : *blocks) {
            files += block.files.size();
            bytes += Tool::BlockBytes(block);
        }
    }
    std::ostringstream text;
    text << Plural(report.blocks.size(), "block", "blocks") << " written";
    if (!report.partialBlocks.empty()) {
        text << ", " << report.partialBlocks.size() << " in part";
    }
    text << " (" << Plural(files, "file", "files") << ") into " << arguments.output << ", "
         << Tool::SizeText(bytes) << " in " << Tool::FormatDuration(seconds) << ", CRS "
         << Tool::ReferenceSystemName(report.referenceSystem);
    if (!report.skippedTiles.empty()) {
        text << "; " << report.skippedTiles.size() << " of " << report.groups << " tiles left out ("
             << SkipBreakdown(report.skippedTiles) << ")";
    }
    if (!report.failedOutputs.empty()) {
        text << "; " << Plural(report.failedOutputs.size(), "output", "outputs") << " missing or partial";
    }
    if (!report.skippedFiles.empty()) {
        text << "; " << Plural(report.skippedFiles.size(), "file", "files") << " skipped";
    }
    return text.str();
}

// The library writes what it can and says in its report what it could not; the tool fails
// whenever an output it should have written is missing or partial (an image too large for its
// format among them, as the warnings counted in `imagesTooLarge` say), a file it read was
// skipped, or the map is empty or shows nothing drawn.
void CheckRunReport(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report,
                    std::size_t imagesTooLarge, double seconds)
{
    if (!report.started) {
        throw Tool::ToolError(report.notStarted);
    }
    for (const DataCompiler::SFileProblem& problem : report.failedOutputs) {
        std::cerr << "vantrel: " << problem.path << ": " << problem.reason << '\n';
    }
    if (!arguments.quiet) {
        std::cerr << "vantrel: " << RunSummary(arguments, report, seconds) << std::endl;
    }
    // The rest is written; the run still failed to give the user the whole map.
    if (imagesTooLarge > 0) {
        throw Tool::ToolError(
            std::to_string(imagesTooLarge) +
            " image(s) too large for their format were left out, as the warnings above say");
    }
    if (report.blocks.empty() && report.failedOutputs.empty()) {
        throw Tool::ToolError(EmptyMapCause(arguments, report) + ConsoleText::kToolMapEmpty);
    }
    if (!report.failedOutputs.empty()) {
        throw Tool::ToolError(Plural(report.failedOutputs.size(), "output", "outputs") +
                              ConsoleText::kToolOutputsFailed);
    }
    if (report.NothingDrawn()) {
        throw Tool::ToolError(NothingDrawnCause(arguments, report));
    }
    // Every output is whole, but a tile lacks a leaf file it should show.
    if (!report.skippedFiles.empty()) {
        throw Tool::ToolError(Plural(report.skippedFiles.size(), "file", "files") +
                              ConsoleText::kFilesSkipped);
    }
}

// GeoTIFFs were asked for to land in place in a GIS: without a reference system they do not,
// though they are written, unless the user accepts that.
void CheckReferenceSystem(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report)
{
    if ((arguments.geoTiff || arguments.mosaic) && !arguments.allowNoSrs && report.referenceSystem.empty()) {
        throw Tool::ToolError(ConsoleText::kToolGeoTiffWithoutSrs);
    }
}

// --png-compression's names.
std::map<std::string, DataCompiler::EPngCompression> PngCompressions()
{
    return {{"balanced", DataCompiler::EPngCompression::Balanced},
            {"fast", DataCompiler::EPngCompression::Fast},
            {"zlib", DataCompiler::EPngCompression::OneCoreZlib}};
}

// The library's options for the run these arguments name; the progress and warnings are the caller's.
DataCompiler::SOrthophotoOptions LibraryOptions(const SOrthoArguments& arguments)
{
    DataCompiler::SOrthophotoOptions options;
    options.writeGeoTiff = arguments.geoTiff || arguments.mosaic;
    options.writeMosaic = arguments.mosaic;
    options.straightforward = arguments.straightforward;
    options.pngCompression = arguments.pngCompression;
    options.tileMemoryBudget = static_cast<std::uint64_t>(arguments.tileMemoryMiB) << 20;
    options.sceneMemoryBudget = static_cast<std::uint64_t>(arguments.sceneMemoryMiB) << 20;
    options.uncheckedReads = arguments.unchecked;
    options.threads = static_cast<unsigned int>(arguments.threads);
    options.geoTiffCreationOptions = arguments.creationOptions;
    options.writeMapPage = !arguments.noMapPage;
    options.view.direction = arguments.direction;
    options.view.tiltDegrees = arguments.tilt;
    options.view.hasReferenceHeight = arguments.referenceHeightGiven;
    options.view.referenceHeight = arguments.referenceHeight;
    return options;
}

// The tool's own settings of a run, beside the library's, as a plan keeps them for its tasks.
std::vector<std::string> HostSettings(const SOrthoArguments& arguments)
{
    std::vector<std::string> settings;
    if (arguments.allowNoSrs) {
        settings.push_back("--allow-no-srs");
    }
    for (const auto& [key, value] : arguments.gdalConfig) {
        settings.insert(settings.end(), {"--config", key, value});
    }
    return settings;
}

// The plan of a run on Slurm, saved into OUTPUT/temp/ before any job is queued; its path, which is
// all the jobs are given besides their task.
std::string SavePlanForJobs(const SOrthoArguments& arguments)
{
    DataCompiler::SOrthophotoPlan plan;
    plan.dataFolder = Tool::WithTrailingSeparator(arguments.dataset);
    plan.outputFolder = Tool::WithTrailingSeparator(arguments.output);
    plan.resolution = arguments.resolution;
    plan.maxImageSize = static_cast<unsigned int>(arguments.maxSize);
    plan.imageExtension = arguments.extension;
    plan.removeTemporary = !arguments.keepTemporary;
    plan.shards = arguments.slurm;
    plan.options = LibraryOptions(arguments);
    plan.hostSettings = HostSettings(arguments);
    std::string problem;
    if (!DataCompiler::SaveOrthophotoPlan(plan, problem)) {
        throw Tool::ToolError(problem);
    }
    return DataCompiler::OrthophotoPlanFile(std::filesystem::absolute(arguments.output).string());
}

// A task of a run given by its plan: the run's settings are the plan's, the task's own (its shard
// or slice, what it prints) are its arguments. Refuses, as a usage error, settings given beside it
// and a shard count other than the plan's.
void TakeSettingsFromPlan(SOrthoArguments& arguments, DataCompiler::SOrthophotoOptions& options)
{
    if (!arguments.settingsBesidePlan.empty()) {
        std::string given;
        for (const std::string& name : arguments.settingsBesidePlan) {
            given += (given.empty() ? "" : ", ") + name;
        }
        throw Tool::ToolError(
            "--plan takes every setting of the run from the plan; give only the task's "
            "--shard, --stitch, --blocks, --finish, --force, --report-json, --verbose or "
            "--quiet beside it, not " +
                given,
            Tool::kExitUsage);
    }
    DataCompiler::SOrthophotoPlan plan;
    std::string problem;
    if (!DataCompiler::ReadOrthophotoPlan(arguments.plan, plan, problem)) {
        throw Tool::ToolError(problem);
    }
    unsigned int shard = 0;
    unsigned int shards = 0;
    const bool shardGiven = ParseShard(arguments.shard, shard, shards);
    if ((shardGiven && shards != plan.shards) || (arguments.stitch > 0 && arguments.stitch != plan.shards)) {
        throw Tool::ToolError("the plan " + arguments.plan + " is a run of " + std::to_string(plan.shards) +
                                  " shards; its tasks are --shard K/" + std::to_string(plan.shards) +
                                  " and --stitch " + std::to_string(plan.shards),
                              Tool::kExitUsage);
    }
    arguments.dataset = plan.dataFolder;
    arguments.output = plan.outputFolder;
    arguments.resolution = plan.resolution;
    arguments.maxSize = plan.maxImageSize;
    arguments.extension = plan.imageExtension;
    arguments.keepTemporary = !plan.removeTemporary;
    arguments.geoTiff = plan.options.writeGeoTiff;
    arguments.mosaic = plan.options.writeMosaic;
    arguments.straightforward = plan.options.straightforward;
    arguments.pngCompression = plan.options.pngCompression;
    arguments.tileMemoryMiB = static_cast<std::int64_t>(plan.options.tileMemoryBudget >> 20);
    arguments.sceneMemoryMiB = static_cast<std::int64_t>(plan.options.sceneMemoryBudget >> 20);
    arguments.unchecked = plan.options.uncheckedReads;
    arguments.threads = plan.options.threads;
    arguments.creationOptions = plan.options.geoTiffCreationOptions;
    const std::vector<std::string>& host = plan.hostSettings;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == "--allow-no-srs") {
            arguments.allowNoSrs = true;
        } else if (host[i] == "--config" && i + 2 < host.size()) {
            arguments.gdalConfig.emplace_back(host[i + 1], host[i + 2]);
            i += 2;
        }
    }
    // The options whole, with what the tool has no option for yet.
    options = plan.options;
}

// Which shards of a run on Slurm have their part whole and made with these arguments' options.
std::vector<bool> FinishedShards(const SOrthoArguments& arguments)
{
    return DataCompiler::FinishedOrthophotoShards(
        Tool::WithTrailingSeparator(arguments.dataset), Tool::WithTrailingSeparator(arguments.output),
        arguments.resolution, static_cast<unsigned int>(arguments.maxSize), arguments.extension,
        arguments.slurm, LibraryOptions(arguments));
}

// What one shard did: its part saved, or found whole and left alone.
void CheckShardReport(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report)
{
    if (!report.started) {
        throw Tool::ToolError(report.notStarted);
    }
    for (const DataCompiler::SFileProblem& problem : report.failedOutputs) {
        std::cerr << "vantrel: " << problem.path << ": " << problem.reason << '\n';
    }
    if (!arguments.quiet) {
        std::cerr << "vantrel: shard " << arguments.shard << ": "
                  << (report.partReused
                          ? "its part is already whole, left as it is (--force renders it again); "
                          : "")
                  << Plural(report.tilesRendered, "tile", "tiles") << " of " << report.groups << " rendered"
                  << std::endl;
    }
    if (!report.failedOutputs.empty()) {
        throw Tool::ToolError(Plural(report.failedOutputs.size(), "output", "outputs") +
                              ConsoleText::kToolOutputsFailed);
    }
}

// What one slice of the blocks did: its blocks written, or found whole and left alone.
void CheckSliceReport(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report,
                      double seconds)
{
    if (!report.started) {
        throw Tool::ToolError(report.notStarted);
    }
    for (const DataCompiler::SFileProblem& problem : report.failedOutputs) {
        std::cerr << "vantrel: " << problem.path << ": " << problem.reason << '\n';
    }
    if (!arguments.quiet) {
        std::cerr << "vantrel: blocks " << arguments.blocks << ": " << RunSummary(arguments, report, seconds);
        if (report.blocksReused > 0) {
            std::cerr << "; " << Plural(report.blocksReused, "block", "blocks")
                      << " already whole, left as they are";
        }
        std::cerr << "; --finish writes report.txt once every slice is whole" << std::endl;
    }
    if (!report.failedOutputs.empty()) {
        throw Tool::ToolError(Plural(report.failedOutputs.size(), "output", "outputs") +
                              ConsoleText::kToolOutputsFailed);
    }
}

Tool::EVerbosity Verbosity(const SOrthoArguments& arguments)
{
    return arguments.quiet     ? Tool::EVerbosity::Quiet
           : arguments.verbose ? Tool::EVerbosity::Verbose
                               : Tool::EVerbosity::Normal;
}

std::string MemoryBudget(std::int64_t mebibytes)
{
    return mebibytes == 0 ? "default" : std::to_string(mebibytes) + " MiB";
}

// The fewest digits that read back as the same number: 0.2, not 0.20000000000000001.
std::string ShortestNumber(double value)
{
    for (int digits = 1;; ++digits) {
        std::ostringstream text;
        text.precision(digits);
        text << value;
        if (digits >= 17 || std::strtod(text.str().c_str(), nullptr) == value) {
            return text.str();
        }
    }
}

// What a verbose run says it does, on one line: the options as this run reads them.
std::string Settings(const SOrthoArguments& arguments)
{
    std::ostringstream text;
    text << "dataset " << arguments.dataset << ", output " << arguments.output << ", resolution "
         << ShortestNumber(arguments.resolution) << ", max size " << arguments.maxSize << ", images "
         << arguments.extension;
    for (const auto& [name, compression] : PngCompressions()) {
        if (compression == arguments.pngCompression) {
            text << " (png compression " << name << ")";
        }
    }
    text << ", geotiff " << (arguments.geoTiff || arguments.mosaic ? "yes" : "no")
         << (arguments.mosaic ? ", mosaic" : "");
    for (const std::string& option : arguments.creationOptions) {
        text << " -co " << option;
    }
    for (const auto& [key, value] : arguments.gdalConfig) {
        text << ", --config " << key << " " << value;
    }
    text << ", tile memory " << MemoryBudget(arguments.tileMemoryMiB) << ", scene memory "
         << MemoryBudget(arguments.sceneMemoryMiB) << ", "
         << (arguments.straightforward ? "straightforward" : "pipelined") << " run"
         << (arguments.keepTemporary ? ", temp/ kept" : "")
         << (arguments.unchecked ? ", unchecked reads" : "");
    if (!arguments.shard.empty()) {
        text << ", shard " << arguments.shard;
    } else if (arguments.stitch > 0) {
        text << ", stitch of " << arguments.stitch << " shards";
        if (!arguments.blocks.empty()) {
            text << ", blocks " << arguments.blocks;
        } else if (arguments.finish) {
            text << ", finish";
        }
    }
    return text.str();
}

// Shares of a whole run's time, measured on the sample dataset (make-sample --tiles 4 4) at 0.05
// and 0.025 with blocks of 2000 and 4000 pixels: collection 2-3%, rendering 61-64% and stitching
// 35-37% with PNG blocks; with --geotiff the stitch writes both GeoTIFFs as well and takes 58-63%.
// Both the renders and the stitch grow with the map's pixels, so their ratio holds across
// resolutions; the collection's grows with the files only.
std::vector<Tool::SStageShare> PlannedStages(const SOrthoArguments& arguments)
{
    using DataCompiler::EOrthophotoStage;
    const double stitch = arguments.geoTiff ? 0.60 : 0.36;
    const double collect = 0.02;
    const std::vector<Tool::SStageShare> tilePass = {{EOrthophotoStage::CollectLeaves, collect},
                                                     {EOrthophotoStage::RenderTiles, 1.0 - collect - stitch}};
    if (!arguments.shard.empty()) {
        return tilePass;
    }
    if (arguments.stitch > 0) {
        return {{EOrthophotoStage::StitchBlocks, stitch}};
    }
    std::vector<Tool::SStageShare> whole = tilePass;
    whole.push_back({EOrthophotoStage::StitchBlocks, stitch});
    return whole;
}

Tool::SRunAccount Account(const SOrthoArguments& arguments, const Tool::CProgressDisplay& display,
                          int exitStatus, const std::string& error)
{
    return Tool::SRunAccount{arguments.dataset,
                             arguments.output,
                             arguments.resolution,
                             display.StageTimes(),
                             display.RunSeconds(),
                             exitStatus,
                             error};
}

// A failed run still leaves its report for a program that reads it; the failure itself is the
// error the tool ends with, so a report that cannot be written is only said.
void WriteReportJsonAfterFailure(const SOrthoArguments& arguments,
                                 const DataCompiler::SOrthophotoReport& report,
                                 const Tool::CProgressDisplay& display, const std::string& error,
                                 int exitStatus = Tool::kExitFailure)
{
    if (!arguments.reportJson.empty() &&
        !Tool::WriteReportJson(arguments.reportJson, report,
                               Account(arguments, display, exitStatus, error))) {
        std::cerr << "vantrel: " << ConsoleText::kToolReportJsonNotWritten << arguments.reportJson << '\n';
    }
}

// The page over every view in the output folder, once a run that finishes a map is done.
// A run without a block has nothing to show; the checks after it say why.
void WriteMapPageAfterRun(const SOrthoArguments& arguments, const DataCompiler::SOrthophotoReport& report)
{
    if (arguments.noMapPage || !arguments.shard.empty() || !arguments.blocks.empty() ||
        report.blocks.empty()) {
        return;
    }
    const std::string output = DataCompiler::MapPageFolderOf(Tool::WithTrailingSeparator(arguments.output));
    if (!DataCompiler::WriteMapPage(output)) {
        throw Tool::ToolError(ConsoleText::kToolMapPageNotWritten + output + "index.html");
    }
}

void RunOne(const SOrthoArguments& arguments,
            const std::optional<DataCompiler::SOrthophotoOptions>& planOptions)
{
    if (arguments.slurm > 0) {
        // A job's log is read later: each stage's counts and time, not the dots.
        Tool::SSlurmRun run;
        run.orthoArguments = {"--plan", SavePlanForJobs(arguments), "--verbose"};
        run.outputFolder = arguments.output;
        run.shards = arguments.slurm;
        run.sbatchArguments = arguments.sbatchArguments;
        run.wait = arguments.wait;
        run.force = arguments.force;
        run.stitchTasks = arguments.stitchTasks;
        run.finishedShards = [&arguments] { return FinishedShards(arguments); };
        Tool::SubmitToSlurm(run);
        return;
    }
    Tool::HideWindowingNotices();
    Tool::BoundRasteriserThreads(static_cast<unsigned int>(arguments.threads));
    Tool::SetGdalConfigOptions(arguments.gdalConfig);
    // The stitch renders nothing, and reads no tile file.
    if (arguments.stitch == 0) {
        Tool::RequireSceneChecker(arguments.unchecked);
        Tool::RequireRendering();
    }

    Tool::CProgressDisplay display(std::cerr, Tool::StandardErrorStyle(Verbosity(arguments)), {},
                                   Verbosity(arguments));
    display.PlanRun(PlannedStages(arguments));
    if (arguments.verbose) {
        std::cerr << ConsoleText::kToolSettingsPrefix << Settings(arguments) << std::endl;
    }
    const CNotifyThroughDisplay notifyThroughDisplay(display);
    DataCompiler::SOrthophotoOptions options = planOptions ? *planOptions : LibraryOptions(arguments);
    // The map page is the tool's, not the plan's: a task of a plan writes its map data as a local run does.
    options.writeMapPage = !arguments.noMapPage;
    options.progress = [&display](const DataCompiler::SOrthophotoProgress& progress) {
        display.Update(progress);
    };
    std::size_t imagesTooLarge = 0;
    options.diagnostic = [&display, &imagesTooLarge](const DataCompiler::SOrthophotoWarning& warning) {
        display.Notice(ConsoleText::kWarningPrefix + warning.text + "\n");
        imagesTooLarge += warning.code == DataCompiler::EWarningCode::ImageTooLarge ? 1 : 0;
    };
    options.progressLine = [](const std::string& line) { std::cout << line << std::endl; };
    // Ctrl-C stops the run at its next group or block, with its whole files kept.
    const Tool::CStopOnInterrupt stopOnInterrupt;
    options.progressOrStop = [](const DataCompiler::SOrthophotoProgress&) {
        return !Tool::CStopOnInterrupt::Asked();
    };
    DataCompiler::SOrthophotoReport report;
    try {
        // The library takes folders as prefixes that end with a separator.
        const std::string dataset = Tool::WithTrailingSeparator(arguments.dataset);
        const std::string output = Tool::WithTrailingSeparator(arguments.output);
        const auto maxSize = static_cast<unsigned int>(arguments.maxSize);
        unsigned int shard = 0;
        unsigned int shards = 0;
        if (ParseShard(arguments.shard, shard, shards)) {
            DataCompiler::RenderOrthophotoShard(dataset, output, arguments.resolution, maxSize,
                                                arguments.extension, shard, shards, arguments.force, options,
                                                report);
        } else if (arguments.stitch > 0 && ParseShard(arguments.blocks, shard, shards)) {
            DataCompiler::StitchOrthophotoSlice(dataset, output, arguments.resolution, maxSize,
                                                arguments.extension, arguments.stitch, shard, shards, options,
                                                report);
        } else if (arguments.stitch > 0 && arguments.finish) {
            DataCompiler::FinishOrthophotoSlices(dataset, output, arguments.resolution, maxSize,
                                                 arguments.extension, arguments.stitch,
                                                 !arguments.keepTemporary, options, report);
        } else if (arguments.stitch > 0) {
            DataCompiler::StitchOrthophotoShards(dataset, output, arguments.resolution, maxSize,
                                                 arguments.extension, arguments.stitch,
                                                 !arguments.keepTemporary, options, report);
        } else {
            DataCompiler::ObliquePhotography2OrthophotoMap(dataset, output, arguments.resolution, maxSize,
                                                           arguments.extension, !arguments.keepTemporary,
                                                           options, report);
        }
    } catch (const std::filesystem::filesystem_error& error) {
        display.Finish();
        WriteReportJsonAfterFailure(arguments, report, display, Tool::FileSystemErrorSentence(error));
        throw;
    } catch (const std::exception& error) {
        display.Finish();
        WriteReportJsonAfterFailure(arguments, report, display, error.what());
        throw;
    }
    display.Finish();
    if (report.stopped) {
        WriteReportJsonAfterFailure(arguments, report, display, ConsoleText::kToolInterrupted,
                                    Tool::kExitInterrupted);
        throw Tool::ToolError(ConsoleText::kToolInterrupted, Tool::kExitInterrupted);
    }
    try {
        // The page shows whatever the run made, also when the checks below find fault with it.
        WriteMapPageAfterRun(arguments, report);
        if (!arguments.shard.empty()) {
            CheckShardReport(arguments, report);
        } else if (!arguments.blocks.empty()) {
            CheckSliceReport(arguments, report, display.RunSeconds());
        } else {
            CheckRunReport(arguments, report, imagesTooLarge, display.RunSeconds());
            CheckReferenceSystem(arguments, report);
        }
    } catch (const Tool::ToolError& error) {
        WriteReportJsonAfterFailure(arguments, report, display, error.what(), error.ExitCode());
        throw;
    }
    if (!arguments.reportJson.empty() &&
        !Tool::WriteReportJson(arguments.reportJson, report, Account(arguments, display, 0, ""))) {
        throw Tool::ToolError(ConsoleText::kToolReportJsonNotWritten + arguments.reportJson);
    }
}

// The runs the arguments name: the map they ask for, or one map per oblique direction, each into
// its own folder OUTPUT/<direction>/, one after the other (each collects the leaves anew).
std::vector<SOrthoArguments> ViewRuns(const SOrthoArguments& arguments)
{
    using DataCompiler::EViewDirection;
    if (arguments.oblique.empty()) {
        return {arguments};
    }
    std::vector<EViewDirection> directions;
    EViewDirection direction = EViewDirection::Vertical;
    if (ParseObliqueDirection(arguments.oblique, direction)) {
        directions.push_back(direction);
    } else {
        for (const auto& entry : kObliqueDirections) {
            directions.push_back(entry.second);
        }
    }
    std::vector<SOrthoArguments> runs;
    for (const EViewDirection view : directions) {
        SOrthoArguments run = arguments;
        const std::string name = DirectionName(view);
        run.direction = view;
        run.output = (std::filesystem::path(arguments.output) / name).string();
        if (directions.size() > 1 && !run.reportJson.empty()) {
            const std::filesystem::path json(run.reportJson);
            run.reportJson =
                (json.parent_path() / (json.stem().string() + "-" + name + json.extension().string()))
                    .string();
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

void Run(SOrthoArguments& arguments)
{
    std::optional<DataCompiler::SOrthophotoOptions> planOptions;
    if (!arguments.plan.empty()) {
        planOptions.emplace();
        TakeSettingsFromPlan(arguments, *planOptions);
    } else if (arguments.dataset.empty() || arguments.output.empty()) {
        throw Tool::ToolError(
            "DATASET and OUTPUT are required, or --plan FILE for a task of a run split "
            "across processes",
            Tool::kExitUsage);
    }
    CheckArguments(arguments);
    CheckShardArguments(arguments);
    CheckObliqueArguments(arguments);
    CheckDataset(arguments.dataset);
    const std::vector<SOrthoArguments> runs = ViewRuns(arguments);
    for (const SOrthoArguments& run : runs) {
        if (runs.size() > 1 && !arguments.quiet) {
            std::cerr << "vantrel: " << DirectionName(run.direction) << ConsoleText::kToolViewInto
                      << run.output << std::endl;
        }
        RunOne(run, planOptions);
    }
}

// The options a task of a plan gives of its own; every other one is a setting of the run.
bool IsTaskOption(const CLI::Option& option)
{
    static const std::set<std::string> task{"plan",    "shard", "stitch",  "blocks",      "finish", "force",
                                            "verbose", "quiet", "display", "report-json", "help"};
    for (const std::string& name : option.get_lnames()) {
        if (task.count(name) > 0) {
            return true;
        }
    }
    return false;
}

// The run settings given on the command line, by name.
std::vector<std::string> SettingsGiven(const CLI::App& command)
{
    std::vector<std::string> given;
    for (const CLI::Option* option : command.get_options()) {
        if (option->count() > 0 && !IsTaskOption(*option)) {
            given.push_back(option->get_name());
        }
    }
    return given;
}

void Add(CLI::App& app)
{
    auto arguments = std::make_shared<SOrthoArguments>();
    CLI::App* cmd = app.add_subcommand(
        "ortho",
        "Turn an oblique-photography dataset (metadata.xml and Data/<tile>/<tile>.osgb) into an orthophoto "
        "map: every finest tile is rendered from straight above in colour and in encoded heights, and the "
        "tiles are stitched into blocks. OUTPUT receives report.txt and, per block n, the image "
        "<n>image.<EXT>, its world file, the sampled heights <n>image.txt, and the sidecars that place the "
        "image in the dataset's SRS for GIS readers (the short world file such as <n>image.pgw, "
        "<n>image.<EXT>.aux.xml and <n>image.prj). Progress, warnings and a "
        "one-line "
        "summary go to stderr; the exit status is 1 when any output is missing or partial, a leaf file is "
        "skipped (unreadable, or with unusable bounds), nothing was drawn in any block, or another run is "
        "writing into OUTPUT. Renders through EGL with no X server when DISPLAY is unset, through X when it "
        "is set; VANTREL_GL=egl or x11 picks one.");
    cmd->add_option("DATASET", arguments->dataset, "dataset folder (required unless --plan)");
    cmd->add_option("OUTPUT", arguments->output,
                    "output folder, created when missing (required unless --plan)");
    cmd->add_option("--plan", arguments->plan,
                    "FILE: run a task of a run split across processes with every setting, DATASET and "
                    "OUTPUT taken from the run's plan (OUTPUT/temp/vantrel-plan.json, written by --slurm); "
                    "give only the task beside it: --shard K/N, --stitch N with --blocks K/M or --finish");
    cmd->add_option("--resolution", arguments->resolution,
                    "ground size of one pixel, in the dataset's local units (default 0.1)");
    cmd->add_option(
        "--max-size", arguments->maxSize,
        "blocks are split until both sides are below this many pixels (default 8000; at most 1000000 "
        "for png, which is written band by band, and 32767 for other formats or --straightforward)");
    cmd->add_option(
        "--ext", arguments->extension,
        "extension of the colour images, selecting their format: one of " +
            DataCompiler::OfferedImageExtensions() +
            " whose writer is installed, or any other extension that an installed image writer takes "
            "(default png). jpg, jpeg, bmp, ppm and pnm hold no alpha channel, so the transparent grey "
            "fill where no tile lies shows as grey");
    cmd->add_option(
        "--tile-memory", arguments->tileMemoryMiB,
        "largest tile image in MiB of RGBA pixels; a tile whose image would be larger is left out "
        "with a warning (default 0: an eighth of the machine's memory, or four block images of --max-size "
        "where that is more, at most a third of the memory and 4 GiB, at least 256 MiB)");
    cmd->add_option("--scene-memory", arguments->sceneMemoryMiB,
                    "most memory in MiB the scene files of the tiles loaded at once may hold together; "
                    "tiles wait to load while it is taken, and a tile that alone would hold more is left "
                    "out with a warning (default 0: an eighth of the machine's memory)");
    Tool::AddUncheckedFlag(*cmd, arguments->unchecked);
    cmd->add_flag(
        "--no-map-page", arguments->noMapPage,
        "write no map page: by default OUTPUT/map/ gets every block's image tiles and heights, and "
        "OUTPUT/index.html shows them (and the oblique views in OUTPUT/north/ ... OUTPUT/west/) in a "
        "browser, opened from disk");
    cmd->add_flag("--keep-temp", arguments->keepTemporary,
                  "keep OUTPUT/temp/ with every tile's colour and height image");
    cmd->add_flag(
        "--geotiff", arguments->geoTiff,
        "also write per block n an RGBA Cloud-Optimized GeoTIFF <n>ortho.tif and a float32 height model "
        "<n>dsm.tif, "
        "with ortho.vrt and dsm.vrt over all blocks, placed by the dataset's SRS and SRSOrigin. The exit "
        "status is 1 when metadata.xml names no reference system that can be read (the files are still "
        "written, without one), unless --allow-no-srs");
    cmd->add_flag(
        "--mosaic", arguments->mosaic,
        "also write the whole map as one Cloud-Optimized GeoTIFF each, ortho.tif and dsm.tif, from the "
        "blocks' GeoTIFFs (implies --geotiff)");
    cmd->add_option("--co", arguments->creationOptions,
                    "-co KEY=VALUE (or --co): a GDAL creation option for the GeoTIFFs of --geotiff and "
                    "--mosaic, replacing the writer's own for that key, as GDAL's COG driver takes it "
                    "(COMPRESS=ZSTD, PREDICTOR=NO, LEVEL=9, BLOCKSIZE=256, ...); may be repeated. The "
                    "overviews follow the same options")
        ->allow_extra_args(false);
    cmd->add_option("--config", arguments->gdalConfig,
                    "KEY VALUE: set a GDAL configuration option for the run, as GDAL's programs take "
                    "it (--config GDAL_CACHEMAX 512); may be repeated")
        ->allow_extra_args(false);
    cmd->add_option("--report-json", arguments->reportJson,
                    "FILE: also write what the run did as JSON into FILE, once it has run, whether it "
                    "succeeded or not: the exit status and error, every block's files, bounds in the "
                    "reference system, pixel size and bytes, the reference system, the tiles left out with "
                    "their reasons, the files skipped or missing, and each stage's time");
    cmd->add_flag("--allow-no-srs", arguments->allowNoSrs,
                  "with --geotiff: a dataset without a readable SRS is no failure; its GeoTIFFs carry the "
                  "SRSOrigin offsets and no reference system");
    cmd->add_flag("--straightforward", arguments->straightforward,
                  "run every stage one step after the other with a renderer built for every render: the "
                  "slower reference that the default, pipelined run writes the same files as");
    cmd->add_option(
        "--shard", arguments->shard,
        "K/N: collect and render only shard K of N (0 <= K < N) of the tile folders, saving its part "
        "of the tile index in OUTPUT/temp/shard-K-of-N/; the tile folders, sorted by name, are dealt "
        "into N shards balanced by their scene files, the same on every machine. A shard whose part "
        "is already whole and made with the same options is skipped. Shards of one run may run side "
        "by side, on machines sharing OUTPUT");
    const CLI::Option* stitchOption = cmd->add_option(
        "--stitch", arguments->stitch,
        "N: merge the parts of shards 0..N-1 and write every output, the files a whole run writes; "
        "fails, writing nothing, when a part is missing, unfinished or made with other options "
        "(give the shards' options again)");
    cmd->add_option(
        "--blocks", arguments->blocks,
        "K/M: with --stitch, write only slice K of M (0 <= K < M) of the blocks, consecutive blocks "
        "dealt by their pixels, the same on every machine; report.txt and the virtual mosaics wait for "
        "--finish. Slices may run side by side, on machines sharing OUTPUT; a block already whole (its "
        "files in place, recorded as whole in OUTPUT/temp/blocks/) is left as it is");
    cmd->add_flag("--finish", arguments->finish,
                  "with --stitch: once every slice of the blocks is whole, write report.txt and the "
                  "virtual mosaics from the blocks' records; fails, writing nothing, naming the blocks "
                  "and slices not stitched");
    cmd->add_option("--stitch-tasks", arguments->stitchTasks,
                    "M: with --slurm, stitch in an array of M tasks (--blocks K/M) after the shards, and "
                    "finish in one more job after them (--finish)");
    cmd->add_flag("--force", arguments->force,
                  "with --shard or --slurm: render a shard even when its part is whole");
    const CLI::Option* slurmOption = cmd->add_option(
        "--slurm", arguments->slurm,
        "N: submit the run to Slurm through sbatch as an array of N shard tasks and a stitch job "
        "that starts when all of them have ended (failing, naming the shards, when one did not finish), and "
        "print both job ids. Each task renders through EGL with no X server (with VANTREL_GL=x11 it starts "
        "an Xvfb of its own instead, which must then be installed on the nodes); DATASET, OUTPUT and this "
        "program must be on a "
        "folder every node sees. The run's settings are saved once, as its plan in OUTPUT/temp/, and every "
        "job "
        "reads them from there (--plan). Submitting again resumes a failed run");
    cmd->add_option("--sbatch-arg", arguments->sbatchArguments,
                    "with --slurm: one more argument for both sbatch calls, as given, such as "
                    "--sbatch-arg=--partition=gpu; may be repeated")
        ->allow_extra_args(false);
    cmd->add_flag(
        "--wait", arguments->wait,
        "with --slurm: follow the jobs until the stitch has ended, showing the shards finished and the "
        "stitch job's progress and summary from its log; the exit status is that of a local run");
    Tool::AddDisplayOption(*cmd);
    cmd->add_option("--threads", arguments->threads,
                    "most threads each pool of the run starts, and the GeoTIFF writer's NUM_THREADS (default "
                    "0: every processor the process may use, such as a taskset list gives it)");
    cmd->add_flag("-q,--quiet", arguments->quiet,
                  "print nothing on stderr but errors: no progress, warnings or summary (the exit status "
                  "and the final error line stay)");
    cmd->add_flag(
        "--verbose", arguments->verbose,
        "also print the run's settings and how long each stage took; where stderr is no terminal, a "
        "line of counts per stage every few seconds in place of GDAL's progress dots");
    const std::map<std::string, DataCompiler::EPngCompression> compressions = PngCompressions();
    cmd->add_option(
           "--png-compression", arguments->pngCompression,
           "how PNG mosaics are compressed, the pixels being the same: balanced (every core, no larger "
           "than zlib's default level; the default), fast (every core, a third less work on grainy "
           "texture, within about 3% of zlib's default level) or zlib (zlib's default level on one core, "
           "the slow reference)")
        ->transform(CLI::CheckedTransformer(compressions, CLI::ignore_case));
    cmd->add_option("--oblique", arguments->oblique, ConsoleText::kToolObliqueHelp);
    const CLI::Option* tiltOption = cmd->add_option("--tilt", arguments->tilt, ConsoleText::kToolTiltHelp);
    const CLI::Option* heightOption = cmd->add_option("--reference-height", arguments->referenceHeight,
                                                      ConsoleText::kToolReferenceHeightHelp);
    cmd->callback([arguments, stitchOption, slurmOption, tiltOption, heightOption, cmd] {
        arguments->stitchGiven = stitchOption->count() > 0;
        arguments->slurmGiven = slurmOption->count() > 0;
        arguments->tiltGiven = tiltOption->count() > 0;
        arguments->referenceHeightGiven = heightOption->count() > 0;
        arguments->settingsBesidePlan = SettingsGiven(*cmd);
        Run(*arguments);
    });
}

const Tool::RegisterCommand registration{"ortho", Add};

}  // namespace
