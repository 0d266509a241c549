#include "DataCompiler/Run/RunFolder.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Run/RenderedGroups.h"
#include "DataCompiler/Run/RunPlan.h"
#include "FileSystem/FileSystem.h"
#include "Platform/Platform.h"

namespace DataCompiler {
namespace {

namespace fs = std::filesystem;

std::string TempFolder(const std::string& outputFolder) { return outputFolder + OutputNames::kTempFolder; }

// In the folder the run creates and removes, named as the driver names it (outputFolder + "/temp/").
std::string MarkerPath(const std::string& outputFolder)
{
    return outputFolder + OutputNames::kTempFolderCreate + OutputNames::kTempFolderMarker;
}

std::string PlanPath(const std::string& outputFolder)
{
    return TempFolder(outputFolder) + OutputNames::kRunPlanFile;
}

// A name beside the plan that no other process picks at the same moment.
std::string UniqueSiblingName(const std::string& path)
{
    std::random_device random;
    return path + "." + std::to_string(random()) + std::to_string(random());
}

bool WriteSavedPlan(const SSavedPlan& saved, const std::string& path)
{
    CWholeTextFile file(path);
    file.Stream() << SavedPlanText(saved);
    return file.Commit();
}

bool WritePlan(const RunOptions& plan, const std::string& path)
{
    return WriteSavedPlan({plan, {}, {}}, path);
}

bool ReadSavedPlan(const std::string& path, SSavedPlan& saved)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return ParseSavedPlan(text, saved);
}

void RemoveQuietly(const std::string& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

void RemoveTileImages(const std::string& outputFolder, const TileIndex& index)
{
    for (const auto& entry : index) {
        RemoveQuietly(outputFolder + entry.first + OutputNames::kColourTileSuffix);
        RemoveQuietly(outputFolder + entry.first + OutputNames::kHeightTileSuffix);
    }
}

}  // namespace

ETempFolderOwner PrepareTemporaryFolder(const std::string& outputFolder)
{
    const std::string tempFolder = outputFolder + OutputNames::kTempFolderCreate;
    // The process that creates the folder marks it. Another process sees it unmarked for a moment
    // at most, and takes it for the user's: it then removes only its own files, never too much.
    if (!Platform::PathExists(tempFolder) && FileSystem::MakeDirectory(tempFolder)) {
        std::ofstream marker(MarkerPath(outputFolder), std::ios::trunc);
        marker << "made by a vantrel run; removed with the run's temporary files\n";
    }
    return TemporaryFolderOwner(outputFolder);
}

ETempFolderOwner TemporaryFolderOwner(const std::string& outputFolder)
{
    std::error_code error;
    return fs::is_regular_file(MarkerPath(outputFolder), error) ? ETempFolderOwner::Run
                                                                : ETempFolderOwner::Found;
}

std::string RunPlanFile(const std::string& outputFolder) { return PlanPath(outputFolder); }

bool ReadPlanFile(const std::string& path, SSavedPlan& saved) { return ReadSavedPlan(path, saved); }

EPlanClaim SaveRunSettings(const std::string& outputFolder, const RunOptions& shape,
                           const SOrthophotoPlan& run, RunOptions& found)
{
    const bool recorded = ReadRunPlan(outputFolder, found);
    if (recorded && !(found == shape)) {
        return EPlanClaim::Other;
    }
    // Written whole: a process reading it meanwhile finds the earlier record or this one.
    WriteSavedPlan({shape, {}, run}, PlanPath(outputFolder));
    found = shape;
    return recorded ? EPlanClaim::Same : EPlanClaim::Claimed;
}

bool ReadRunPlan(const std::string& outputFolder, RunOptions& plan)
{
    SSavedPlan saved;
    if (!ReadSavedPlan(PlanPath(outputFolder), saved)) {
        return false;
    }
    plan = saved.shape;
    return true;
}

EPlanClaim ClaimRunPlan(const std::string& outputFolder, const RunOptions& plan, RunOptions& found)
{
    if (ReadRunPlan(outputFolder, found)) {
        return found == plan ? EPlanClaim::Same : EPlanClaim::Other;
    }
    // Written whole under a name of its own, then linked to the plan's name, which fails when
    // another claimant got there first: the first record stays.
    const std::string path = PlanPath(outputFolder);
    const std::string mine = UniqueSiblingName(path);
    std::error_code linkError;
    const bool written = WritePlan(plan, mine);
    if (written) {
        fs::create_hard_link(mine, path, linkError);
    }
    RemoveQuietly(mine);
    if (written && !linkError) {
        found = plan;
        return EPlanClaim::Claimed;
    }
    if (ReadRunPlan(outputFolder, found)) {
        return found == plan ? EPlanClaim::Same : EPlanClaim::Other;
    }
    // A file system without hard links, or a damaged record: put in place whole. Where nothing can
    // be written at all, the run's outputs fail on their own and no record stands in the way.
    WritePlan(plan, path);
    found = plan;
    return EPlanClaim::Claimed;
}

void ReplaceRunPlan(const std::string& outputFolder, const RunOptions& plan)
{
    SSavedPlan earlier;
    if (ReadSavedPlan(PlanPath(outputFolder), earlier)) {
        RemoveTileImages(outputFolder, earlier.keptTiles);
    }
    // What an earlier run stopped midway had finished is no use to this one.
    TileIndex stopped;
    for (const std::string& stem : RecordedStems(outputFolder)) {
        stopped[stem] = TileRect{};
    }
    RemoveTileImages(outputFolder, stopped);
    RemoveQuietly(TempFolder(outputFolder) + OutputNames::kRenderedGroupsFile);
    ForgetBlockRecords(outputFolder);
    WritePlan(plan, PlanPath(outputFolder));
}

std::vector<std::string> KeepTileImagesAsPng(const std::string& outputFolder, const TileIndex& index)
{
    std::vector<std::string> rasters;
    for (const auto& entry : index) {
        for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
            const std::string path = outputFolder + entry.first + suffix;
            if (IsTileRasterFile(path)) {
                rasters.push_back(path);
            }
        }
    }
    // A few images side by side: one image's rows keep the shared workers only partly busy.
    std::vector<char> converted(rasters.size(), 0);
    std::atomic<std::size_t> next{0};
    {
        const WorkerThreads converters(
            WorkerShare(4, 1, std::min<std::size_t>(4, std::max<std::size_t>(1, rasters.size()))),
            [&](std::size_t) {
                for (std::size_t i = next++; i < rasters.size(); i = next++) {
                    try {
                        // Quickest, as the tile pass writes its PNGs: they are read once, if at all.
                        converted[i] = ConvertTileRasterToPng(rasters[i], EPngCompression::Quickest) ? 1 : 0;
                    } catch (...) {
                        converted[i] = 0;
                    }
                }
            },
            [&] { next = rasters.size(); });
    }
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < rasters.size(); ++i) {
        if (converted[i] == 0) {
            RemoveQuietly(rasters[i]);
            removed.push_back(rasters[i]);
        }
    }
    return removed;
}

void ForgetBlockRecords(const std::string& outputFolder)
{
    std::error_code ignored;
    fs::remove_all(outputFolder + OutputNames::kBlocksFolder, ignored);
}

void RecordRunTiles(const std::string& outputFolder, const RunOptions& plan, const TileIndex& index)
{
    WriteSavedPlan({plan, index, {}}, PlanPath(outputFolder));
}

void RemoveRunFiles(const std::string& outputFolder, const TileIndex& index, std::size_t shards)
{
    if (TemporaryFolderOwner(outputFolder) == ETempFolderOwner::Run) {
        FileSystem::Remove(outputFolder + OutputNames::kTempFolderRemove);
        return;
    }
    RemoveTileImages(outputFolder, index);
    for (std::size_t shard = 0; shard < shards; ++shard) {
        const std::string shardFolder = outputFolder + OutputNames::ShardFolder(shard, shards);
        RemoveQuietly(shardFolder + OutputNames::kPartFile);
        // Only when nothing else is left in it.
        RemoveQuietly(shardFolder);
    }
    RemoveQuietly(TempFolder(outputFolder) + OutputNames::kRenderedGroupsFile);
    ForgetBlockRecords(outputFolder);
    RemoveQuietly(PlanPath(outputFolder));
}

}  // namespace DataCompiler
