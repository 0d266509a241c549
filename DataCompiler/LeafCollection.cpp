#include "DataCompiler/LeafCollection.h"

#include <exception>
#include <iterator>
#include <mutex>
#include <utility>

#include "DataCompiler/DatasetTiles.h"
#include "DataCompiler/ThreadPool.h"
#include "DataCompiler/WorkerPool.h"

namespace DataCompiler {

namespace {

using Vantrel::SGeodeInfo;

std::vector<std::string> FileNames(const std::vector<SGeodeInfo>& leaves)
{
    std::vector<std::string> names;
    names.reserve(leaves.size());
    for (const SGeodeInfo& leaf : leaves) {
        names.push_back(leaf.fileName);
    }
    return names;
}

// Groups of one tile: its leaf records grouped, each file name turned into the leaf's path.
// "/" always follows the tile folder's name, whatever separator the tiles folder ends with.
LeafGroups GroupsOfTile(const std::string& tilesFolder, const std::string& tileName)
{
    const std::string tileFolder = TileFolder(tilesFolder, tileName);
    const std::vector<SGeodeInfo> leaves =
        Vantrel::GetGeodeFileInfo(TileRootFile(tilesFolder, tileName), false);
    LeafGroups groups;
    GroupLeafTiles(groups, leaves);
    for (std::vector<std::string>& group : groups) {
        for (std::string& fileName : group) {
            fileName = tileFolder + fileName;
        }
    }
    return groups;
}

}  // namespace

void CollectLeafGroups(LeafGroups& leafGroups, std::string tilesFolder, const ProgressFn& progress)
{
    CollectLeafGroups(leafGroups, tilesFolder, ListTileFolders(tilesFolder), progress);
}

void CollectLeafGroups(LeafGroups& leafGroups, const std::string& tilesFolder,
                       const std::vector<std::string>& names, const ProgressFn& progress)
{
    std::mutex resultLock;
    std::size_t handled = 0;
    {
        ThreadPool pool(UsableWorkers());
        for (const std::string& name : names) {
            // The future is dropped: a tile that fails appends nothing and the others go on.
            pool.enqueue([&, name] {
                LeafGroups groups;
                std::exception_ptr failure;
                try {
                    groups = GroupsOfTile(tilesFolder, name);
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    // Progress is reported under the same lock, so its calls never overlap.
                    std::lock_guard<std::mutex> lock(resultLock);
                    if (!failure) {
                        leafGroups.insert(leafGroups.end(), std::make_move_iterator(groups.begin()),
                                          std::make_move_iterator(groups.end()));
                    }
                    ++handled;
                    ReportProgress(progress, EOrthophotoStage::CollectLeaves, handled, names.size());
                }
                if (failure) {
                    std::rethrow_exception(failure);
                }
            });
        }
        // Leaving the scope destroys the pool, which waits until every tile has been handled.
    }
}

void GroupLeafTiles(LeafGroups& groups, const std::vector<SGeodeInfo>& leaves)
{
    osg::BoundingBox all;
    for (const SGeodeInfo& leaf : leaves) {
        if (leaf.boundingBox.valid()) {
            all.expandBy(leaf.boundingBox);
        }
    }
    if (!all.valid() || leaves.size() < kLeafSplitThreshold) {
        groups.push_back(FileNames(leaves));
        return;
    }

    // Split frame: centres in 32-bit float, half sizes from a 32-bit difference in 64 bits.
    const float centreX = (all.xMax() + all.xMin()) * 0.5f;
    const float centreY = (all.yMax() + all.yMin()) * 0.5f;
    const double halfX = static_cast<double>(all.xMax() - all.xMin()) * 0.5;
    const double halfY = static_cast<double>(all.yMax() - all.yMin()) * 0.5;
    const float x0 = static_cast<float>(static_cast<double>(centreX) - halfX);
    const float x1 = static_cast<float>(static_cast<double>(centreX) + halfX);
    const float y0 = static_cast<float>(static_cast<double>(centreY) - halfY);
    const float y1 = static_cast<float>(static_cast<double>(centreY) + halfY);
    const float z0 = all.zMin();
    const float z1 = all.zMax();

    // Tested in this order; the upper right takes whatever meets none of them.
    constexpr std::size_t kTested = 3;
    const osg::BoundingBox tested[kTested] = {osg::BoundingBox(x0, y0, z0, centreX, centreY, z1),
                                              osg::BoundingBox(x0, centreY, z0, centreX, y1, z1),
                                              osg::BoundingBox(centreX, y0, z0, x1, centreY, z1)};
    std::vector<SGeodeInfo> quadrants[kTested + 1];
    for (const SGeodeInfo& leaf : leaves) {
        std::size_t quadrant = 0;
        while (quadrant < kTested && !BoxesMeet(tested[quadrant], leaf.boundingBox)) {
            ++quadrant;
        }
        quadrants[quadrant].push_back(leaf);
    }

    std::size_t nonEmpty = 0;
    for (const std::vector<SGeodeInfo>& quadrant : quadrants) {
        nonEmpty += quadrant.empty() ? 0 : 1;
    }
    // Records that no split separates stay together.
    if (nonEmpty == 1) {
        groups.push_back(FileNames(leaves));
        return;
    }
    for (const std::vector<SGeodeInfo>& quadrant : quadrants) {
        if (!quadrant.empty()) {
            GroupLeafTiles(groups, quadrant);
        }
    }
}

}  // namespace DataCompiler
