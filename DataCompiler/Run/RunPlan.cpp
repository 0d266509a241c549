#include "DataCompiler/Run/RunPlan.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/CompilerText.h"

namespace DataCompiler {
namespace {

using Json = nlohmann::json;

// Names this file as a plan, so a stray JSON file in temp/ is never taken for one.
constexpr const char* kPlanKind = "vantrel run plan";
constexpr int kPlanVersion = 1;

// Every pixel position divides by the resolution: zero, a negative or a non-finite value would
// make every rectangle meaningless (and its conversion to int undefined).
bool IsUsableResolution(double resolution) { return resolution > 0.0 && std::isfinite(resolution); }

// Straight down the tilt and reference height mean nothing: every vertical view is the same run.
SOrthophotoView NormalisedView(const SOrthophotoView& view)
{
    return view.direction == EViewDirection::Vertical ? SOrthophotoView{} : view;
}

// A vertical plan has no "view" field, as plans had before there were other views.
void AddViewJson(Json& plan, const SOrthophotoView& view)
{
    if (view.direction == EViewDirection::Vertical) {
        return;
    }
    Json saved = {{"direction", ViewDirectionName(view.direction)}, {"tilt", view.tiltDegrees}};
    if (view.hasReferenceHeight) {
        saved["referenceHeight"] = view.referenceHeight;
    }
    plan["view"] = saved;
}

// False for a view field that is not an oblique view; a plan without one is vertical. A field of
// the wrong type throws, as every other field's does.
bool ViewFromJson(const Json& plan, SOrthophotoView& view)
{
    view = SOrthophotoView{};
    const auto field = plan.find("view");
    if (field == plan.end()) {
        return true;
    }
    const std::string direction = field->at("direction").get<std::string>();
    if (!ParseViewDirection(direction.c_str(), view.direction) ||
        view.direction == EViewDirection::Vertical) {
        return false;
    }
    view.tiltDegrees = field->at("tilt").get<double>();
    const auto height = field->find("referenceHeight");
    view.hasReferenceHeight = height != field->end();
    if (view.hasReferenceHeight) {
        view.referenceHeight = height->get<double>();
    }
    return true;
}

Json TilesJson(const TileIndex& tiles)
{
    Json list = Json::array();
    for (const auto& [stem, rect] : tiles) {
        list.push_back({{"stem", stem}, {"rect", {rect.x, rect.y, rect.width, rect.height}}});
    }
    return list;
}

TileIndex TilesFromJson(const Json& list)
{
    TileIndex tiles;
    for (const Json& entry : list) {
        const Json& rect = entry.at("rect");
        tiles[entry.at("stem").get<std::string>()] = TileRect{rect.at(0).get<int>(), rect.at(1).get<int>(),
                                                              rect.at(2).get<int>(), rect.at(3).get<int>()};
    }
    return tiles;
}

// The settings of a run's options and the rest of its description; callbacks are the process's.
Json RunJson(const SOrthophotoPlan& run)
{
    const SOrthophotoOptions& options = run.options;
    return {{"dataFolder", run.dataFolder},
            {"outputFolder", run.outputFolder},
            {"resolution", run.resolution},
            {"maxImageSize", run.maxImageSize},
            {"imageExtension", run.imageExtension},
            {"removeTemporary", run.removeTemporary},
            {"shards", run.shards},
            {"writeGeoTiff", options.writeGeoTiff},
            {"writeMosaic", options.writeMosaic},
            {"straightforward", options.straightforward},
            {"pngCompression", static_cast<int>(options.pngCompression)},
            {"tileMemoryBudget", options.tileMemoryBudget},
            {"uncheckedReads", options.uncheckedReads},
            {"sceneMemoryBudget", options.sceneMemoryBudget},
            {"threads", options.threads},
            {"geoTiffCreationOptions", options.geoTiffCreationOptions},
            {"view",
             {{"direction", static_cast<int>(options.view.direction)},
              {"tiltDegrees", options.view.tiltDegrees},
              {"hasReferenceHeight", options.view.hasReferenceHeight},
              {"referenceHeight", options.view.referenceHeight}}},
            {"hostSettings", run.hostSettings}};
}

// False for an enumeration's number past its names; throws Json::exception for a field missing
// or of the wrong type.
bool RunFromJson(const Json& json, SOrthophotoPlan& run)
{
    run.dataFolder = json.at("dataFolder").get<std::string>();
    run.outputFolder = json.at("outputFolder").get<std::string>();
    run.resolution = json.at("resolution").get<double>();
    run.maxImageSize = json.at("maxImageSize").get<unsigned int>();
    run.imageExtension = json.at("imageExtension").get<std::string>();
    run.removeTemporary = json.at("removeTemporary").get<bool>();
    run.shards = json.at("shards").get<unsigned int>();
    SOrthophotoOptions& options = run.options;
    options.writeGeoTiff = json.at("writeGeoTiff").get<bool>();
    options.writeMosaic = json.at("writeMosaic").get<bool>();
    options.straightforward = json.at("straightforward").get<bool>();
    const int compression = json.at("pngCompression").get<int>();
    const int direction = json.at("view").at("direction").get<int>();
    if (compression < static_cast<int>(EPngCompression::Balanced) ||
        compression > static_cast<int>(EPngCompression::Quickest) ||
        direction < static_cast<int>(EViewDirection::Vertical) ||
        direction > static_cast<int>(EViewDirection::West)) {
        return false;
    }
    options.pngCompression = static_cast<EPngCompression>(compression);
    options.tileMemoryBudget = json.at("tileMemoryBudget").get<std::uint64_t>();
    options.uncheckedReads = json.at("uncheckedReads").get<bool>();
    options.sceneMemoryBudget = json.at("sceneMemoryBudget").get<std::uint64_t>();
    options.threads = json.at("threads").get<unsigned int>();
    options.geoTiffCreationOptions = json.at("geoTiffCreationOptions").get<std::vector<std::string>>();
    options.view.direction = static_cast<EViewDirection>(direction);
    options.view.tiltDegrees = json.at("view").at("tiltDegrees").get<double>();
    options.view.hasReferenceHeight = json.at("view").at("hasReferenceHeight").get<bool>();
    options.view.referenceHeight = json.at("view").at("referenceHeight").get<double>();
    run.hostSettings = json.at("hostSettings").get<std::vector<std::string>>();
    return true;
}

}  // namespace

CRunDiagnostics::CRunDiagnostics(const SOrthophotoOptions& options)
    : m_coded(options.diagnostic), m_plain(options.warning)
{
}

void CRunDiagnostics::Warn(EWarningCode code, const std::string& text) const
{
    const std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_coded) {
        m_coded(SOrthophotoWarning{code, text});
    }
    if (m_plain) {
        m_plain(text);
    }
}

WarningFn CRunDiagnostics::WarningsOf(EWarningCode code) const
{
    if (!Listened()) {
        return {};
    }
    return [this, code](const std::string& text) { Warn(code, text); };
}

bool CRunDiagnostics::Listened() const { return m_coded || m_plain; }

std::uint64_t SRunPlan::TileMemoryBudget() const
{
    return options->tileMemoryBudget > 0 ? options->tileMemoryBudget : DefaultTileMemoryBudget(maxImageSize);
}

RunOptions SRunPlan::Shape() const
{
    return RunOptions{NormalisedDataset(dataFolder),
                      tileList,
                      resolution,
                      maxImageSize,
                      imageExtension,
                      options->tileMemoryBudget,
                      shards,
                      NormalisedView(options->view)};
}

ProgressFn SRunPlan::Progress(std::function<std::size_t()> leftOut) const
{
    const SOrthophotoOptions* host = options;
    if (!host->progress && !host->progressOrStop) {
        return {};
    }
    const std::shared_ptr<std::atomic<bool>> stop = stopRequested;
    return [host, stop, leftOut = std::move(leftOut)](const SOrthophotoProgress& step) {
        SOrthophotoProgress counted = step;
        counted.leftOut = leftOut ? leftOut() : 0;
        if (host->progress) {
            host->progress(counted);
        }
        if (host->progressOrStop && !host->progressOrStop(counted)) {
            stop->store(true);
        }
        // Only the stitch stops from here, at the end of a block on the caller's thread. Leaf
        // collection reports from the task pool's workers, where nothing may be thrown, and the
        // pipelined tile pass would wait for every group before it let an exception through: both
        // stop at their next group instead (see the driver's render stage).
        if (stop->load() && step.stage == EOrthophotoStage::StitchBlocks) {
            throw SRunStopped{};
        }
    };
}

void SRunPlan::StopIfAsked() const
{
    if (stopRequested->load()) {
        throw SRunStopped{};
    }
}

SRunPlan MakeRunPlan(std::string dataFolder, std::string outputFolder, double resolution,
                     unsigned int maxImageSize, std::string imageExtension, bool removeTemporary,
                     std::size_t shards, const SOrthophotoOptions& options)
{
    SRunPlan plan;
    plan.dataFolder = OutputNames::FolderPrefix(std::move(dataFolder));
    plan.outputFolder = OutputNames::FolderPrefix(std::move(outputFolder));
    plan.resolution = resolution;
    plan.maxImageSize = maxImageSize;
    plan.imageExtension = std::move(imageExtension);
    plan.removeTemporary = removeTemporary;
    plan.shards = shards;
    plan.options = &options;
    plan.frame = MakeViewFrame(options.view);
    plan.referenceHeight = options.view.hasReferenceHeight ? options.view.referenceHeight : 0.0;
    plan.diagnostics = std::make_shared<CRunDiagnostics>(options);
    plan.stopRequested = std::make_shared<std::atomic<bool>>(false);
    return plan;
}

std::string PlanProblem(const SRunPlan& plan)
{
    if (!IsUsableResolution(plan.resolution)) {
        return ConsoleText::kUnusableResolution;
    }
    const SOrthophotoView& view = plan.options->view;
    if (!IsAllowedView(view)) {
        return ConsoleText::kUnusableView;
    }
    if (view.direction != EViewDirection::Vertical && plan.shards > 0 && !view.hasReferenceHeight) {
        return ConsoleText::kShardedObliqueNeedsHeight;
    }
    // Any size limit is laid out as given; one past LargestMaxImageSize leaves out, with a warning,
    // each block image its format cannot hold. A host that wants every block written refuses such
    // a limit up front, as the tool does.
    return {};
}

void PlanBlockFrames(SRunPlan& plan, const BlockBoxes& blockBoxes)
{
    plan.blocks.clear();
    plan.blocks.reserve(blockBoxes.size());
    for (const osg::BoundingBox& box : blockBoxes) {
        SPlannedBlock block;
        block.box = box;
        // The frame is the same either way; only what an image can address differs.
        block.framed = ComputeBlockFrame(box, plan.resolution, block.frame, true);
        BlockFrame whole;
        block.fitsWhole = ComputeBlockFrame(box, plan.resolution, whole, false);
        plan.blocks.push_back(block);
    }
}

std::string SavedPlanText(const SSavedPlan& saved)
{
    const RunOptions& shape = saved.shape;
    Json plan = {{"kind", kPlanKind},
                 {"version", kPlanVersion},
                 {"dataset", shape.dataset},
                 {"tileList", shape.tileList},
                 {"resolution", shape.resolution},
                 {"maxImageSize", shape.maxImageSize},
                 {"imageExtension", shape.imageExtension},
                 {"tileMemoryBudget", shape.tileMemoryBudget},
                 {"shards", shape.shards},
                 {"keptTiles", TilesJson(saved.keptTiles)}};
    AddViewJson(plan, shape.view);
    if (saved.run) {
        plan["run"] = RunJson(*saved.run);
    }
    return plan.dump(2) + "\n";
}

bool ParseSavedPlan(const std::string& text, SSavedPlan& saved)
{
    const Json plan = Json::parse(text, nullptr, false);
    if (plan.is_discarded() || !plan.is_object() || plan.value("kind", std::string()) != kPlanKind) {
        return false;
    }
    try {
        SSavedPlan read;
        read.shape.dataset = plan.at("dataset").get<std::string>();
        read.shape.tileList = plan.at("tileList").get<std::string>();
        read.shape.resolution = plan.at("resolution").get<double>();
        read.shape.maxImageSize = plan.at("maxImageSize").get<unsigned int>();
        read.shape.imageExtension = plan.at("imageExtension").get<std::string>();
        read.shape.tileMemoryBudget = plan.at("tileMemoryBudget").get<std::uint64_t>();
        read.shape.shards = plan.at("shards").get<std::size_t>();
        if (!ViewFromJson(plan, read.shape.view)) {
            return false;
        }
        read.keptTiles = TilesFromJson(plan.at("keptTiles"));
        if (plan.contains("run")) {
            read.run.emplace();
            if (!RunFromJson(plan.at("run"), *read.run)) {
                return false;
            }
        }
        saved = std::move(read);
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

}  // namespace DataCompiler
