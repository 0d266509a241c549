#include "DataCompiler/Dataset/DatasetTiles.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <system_error>

#include "FileSystem/FileSystem.h"

namespace DataCompiler {
namespace {

// Room for the names of a large dataset's Data folder before it is listed.
constexpr std::size_t kReservedTileNames = 10000;

// One axis: every comparison fails on a NaN, so a NaN bound meets nothing.
bool AxisMeets(float minA, float maxA, float minB, float maxB)
{
    return minA <= maxA && minB <= maxB && minA <= maxB && minB <= maxA;
}

}  // namespace

std::vector<std::string> ListTileFolders(const std::string& tilesFolder)
{
    std::vector<std::string> names;
    names.reserve(kReservedTileNames);
    FileSystem::GetFiles(tilesFolder, names);
    return names;
}

std::string TileFolder(const std::string& tilesFolder, const std::string& tile)
{
    return tilesFolder + tile + "/";
}

std::string TileRootFile(const std::string& tilesFolder, const std::string& tile)
{
    return TileFolder(tilesFolder, tile) + tile + ".osgb";
}

std::size_t TileWeight(const std::string& tilesFolder, const std::string& tile)
{
    namespace fs = std::filesystem;
    std::size_t files = 0;
    // Links are followed, as the scene reader follows them; each folder is listed once, by its
    // resolved path, so a loop of links ends.
    std::set<fs::path> listed;
    std::vector<fs::path> pending{fs::path(TileFolder(tilesFolder, tile))};
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        std::error_code error;
        const fs::path resolved = fs::canonical(folder, error);
        if (error || !listed.insert(resolved).second) {
            continue;
        }
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code statusError;
            // The listing's own entry type; only a link costs a look at what it leads to.
            fs::file_status status = entry->symlink_status(statusError);
            if (fs::is_symlink(status)) {
                status = fs::status(entry->path(), statusError);
            }
            if (fs::is_directory(status)) {
                pending.push_back(entry->path());
            } else if (fs::is_regular_file(status) && entry->path().extension() == ".osgb") {
                ++files;
            }
        }
    }
    return files;
}

std::vector<std::string> TileFoldersOfShard(const std::vector<std::string>& names,
                                            const std::vector<std::size_t>& weights, std::size_t shard,
                                            std::size_t shards)
{
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return weights[a] != weights[b] ? weights[a] > weights[b] : names[a] < names[b];
    });
    std::vector<std::size_t> load(shards, 0);
    std::vector<std::string> mine;
    for (const std::size_t tile : order) {
        const std::size_t lightest =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        // Every tile counts at least one, so tiles without scene files spread too.
        load[lightest] += std::max<std::size_t>(1, weights[tile]);
        if (lightest == shard) {
            mine.push_back(names[tile]);
        }
    }
    std::sort(mine.begin(), mine.end());
    return mine;
}

bool BoxesMeet(const osg::BoundingBox& a, const osg::BoundingBox& b)
{
    return AxisMeets(a.xMin(), a.xMax(), b.xMin(), b.xMax()) &&
           AxisMeets(a.yMin(), a.yMax(), b.yMin(), b.yMax()) &&
           AxisMeets(a.zMin(), a.zMax(), b.zMin(), b.zMax());
}

}  // namespace DataCompiler
