/*
 * Turns the tile folders of a dataset into groups of leaf files that are rendered together. Each
 * tile becomes one pool task that inspects the root file, reports the faults found, merges the
 * leaf records to one per file and splits that list by quadrants until the parts are small enough.
 * File names stay as recorded through the merge and the split, and become paths only once the
 * groups are final. Tasks build their results privately and append them to the shared output under
 * one lock, so tiles appear in the order they finish, which can differ between runs.
 */
#include "DataCompiler/Dataset/LeafCollection.h"

#include <exception>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Dataset/DatasetTiles.h"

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

using Vantrel::ELeafFault;
using Vantrel::SLeafFault;

// Loading a leaf file brings all of its geometry along, so a file with geometry no grid can place
// is left out whole.
std::vector<std::string> FilesLeftOut(const std::vector<SLeafFault>& faults)
{
    std::vector<std::string> names;
    for (const SLeafFault& fault : faults) {
        // Unreadable files are not dropped here; they only go into the report.
        if (fault.fault == ELeafFault::UnusableBounds) {
            names.push_back(fault.fileName);
        }
    }
    return names;
}

// Every file the tile is drawn without goes into the report; one warning per kind names the
// first of them and the tile.
void RecordLeafFaults(CRunRecorder* recorder, const std::string& rootFile,
                      const std::vector<SLeafFault>& faults)
{
    if (recorder == nullptr) {
        return;
    }
    for (const ELeafFault kind : {ELeafFault::Unreadable, ELeafFault::UnusableBounds}) {
        const char* reason =
            kind == ELeafFault::Unreadable ? ConsoleText::kLeafUnreadable : ConsoleText::kLeafUnusableBounds;
        const SLeafFault* first = nullptr;
        std::size_t count = 0;
        for (const SLeafFault& fault : faults) {
            if (fault.fault == kind) {
                recorder->FileSkipped(fault.path, reason);
                // Points into the caller's list, which outlives the warning built below.
                first = first ? first : &fault;
                ++count;
            }
        }
        if (first != nullptr) {
            // With three faults of one kind the warning names the first file and adds " and 2 more
            // files like it"; with a single fault nothing is added.
            const std::string more =
                count > 1 ? " and " + std::to_string(count - 1) + " more files like it" : std::string();
            recorder->Warning(ConsoleText::kTileDrawnWithout + first->path + " (" + reason + ")" + more +
                              ": " + rootFile);
        }
    }
}

// Groups of one tile: its leaf records grouped, each file name turned into the leaf's path.
// "/" always follows the tile folder's name, whatever separator the tiles folder ends with.
LeafGroups GroupsOfTile(const std::string& tilesFolder, const std::string& tileName, CRunRecorder* recorder,
                        std::vector<osg::BoundingBox>& boxes)
{
    const std::string tileFolder = TileFolder(tilesFolder, tileName);
    const std::string rootFile = TileRootFile(tilesFolder, tileName);
    const Vantrel::STileLeaves found = Vantrel::InspectTileLeaves(rootFile);
    // Runs on a pool thread without the result lock, so the recorder can be called for several
    // tiles at once.
    RecordLeafFaults(recorder, rootFile, found.faults);
    LeafGroups groups;
    // Merging comes before grouping so that the split threshold counts files, not Geodes. A tile
    // without any leaf record left still yields one group, an empty one, with an invalid box.
    GroupLeafTiles(groups, OneRecordPerFile(found.leaves, FilesLeftOut(found.faults)), &boxes);
    for (std::vector<std::string>& group : groups) {
        for (std::string& fileName : group) {
            fileName = tileFolder + fileName;
        }
    }
    return groups;
}

}  // namespace

std::vector<SGeodeInfo> OneRecordPerFile(const std::vector<SGeodeInfo>& leaves,
                                         const std::vector<std::string>& leftOut)
{
    const std::unordered_set<std::string> dropped(leftOut.begin(), leftOut.end());
    std::vector<SGeodeInfo> unique;
    std::unordered_map<std::string, std::size_t> positions;
    for (const SGeodeInfo& leaf : leaves) {
        if (dropped.count(leaf.fileName) != 0) {
            continue;
        }
        // The map holds indexes rather than pointers because the vector may move its elements as
        // it grows. For a name already present, emplace changes nothing and returns the existing
        // entry, so the second branch widens the box of the first record.
        const auto [at, added] = positions.emplace(leaf.fileName, unique.size());
        if (added) {
            unique.push_back(leaf);
        } else {
            unique[at->second].boundingBox.expandBy(leaf.boundingBox);
        }
    }
    return unique;
}

void CollectLeafGroups(LeafGroups& leafGroups, std::string tilesFolder, const ProgressFn& progress,
                       CRunRecorder* recorder)
{
    // A tiles folder that cannot be read lists no names, so nothing is appended.
    CollectLeafGroups(leafGroups, tilesFolder, ListTileFolders(tilesFolder), progress, recorder);
}

void CollectLeafGroups(LeafGroups& leafGroups, const std::string& tilesFolder,
                       const std::vector<std::string>& names, const ProgressFn& progress,
                       CRunRecorder* recorder)
{
    CollectLeafGroups(leafGroups, nullptr, tilesFolder, names, progress, recorder);
}

void CollectLeafGroups(LeafGroups& leafGroups, std::vector<osg::BoundingBox>* groupBoxes,
                       const std::string& tilesFolder, const std::vector<std::string>& names,
                       const ProgressFn& progress, CRunRecorder* recorder)
{
    // The lock and the counter are declared outside the pool's scope because the tasks use them by
    // reference until the pool is destroyed.
    std::mutex resultLock;
    std::size_t handled = 0;
    {
        ThreadPool pool(UsableWorkers());
        for (const std::string& name : names) {
            // The future is dropped: a tile that fails appends nothing and the others go on.
            pool.enqueue([&, name] {
                // Filled without the lock, so tiles are inspected in parallel and only the
                // appending is serialised.
                LeafGroups groups;
                std::vector<osg::BoundingBox> boxes;
                std::exception_ptr failure;
                try {
                    groups = GroupsOfTile(tilesFolder, name, recorder, boxes);
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    // Progress is reported under the same lock, so its calls never overlap.
                    std::lock_guard<std::mutex> lock(resultLock);
                    if (!failure) {
                        leafGroups.insert(leafGroups.end(), std::make_move_iterator(groups.begin()),
                                          std::make_move_iterator(groups.end()));
                        // Appended under the same lock as the groups, which keeps box i beside
                        // group i, provided both lists had equal length on entry.
                        if (groupBoxes != nullptr) {
                            groupBoxes->insert(groupBoxes->end(), boxes.begin(), boxes.end());
                        }
                    }
                    // Failed tiles count too, so the progress still reaches the total.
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

void GroupLeafTiles(LeafGroups& groups, const std::vector<SGeodeInfo>& leaves,
                    std::vector<osg::BoundingBox>* boxes)
{
    osg::BoundingBox all;
    for (const SGeodeInfo& leaf : leaves) {
        if (leaf.boundingBox.valid()) {
            all.expandBy(leaf.boundingBox);
        }
    }
    // Adds exactly one group and, when asked for, one box, which keeps the two lists in step
    // through the recursion.
    const auto keepWhole = [&] {
        groups.push_back(FileNames(leaves));
        if (boxes != nullptr) {
            boxes->push_back(all);
        }
    };
    // 199 records stay together, 200 are split. Without a single valid box there is no frame to
    // split by, so the records stay together whatever their number.
    if (!all.valid() || leaves.size() < kLeafSplitThreshold) {
        keepWhole();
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
    // Each box spans the full height, so only x and y separate leaves. The order is lower left,
    // upper left, lower right.
    const osg::BoundingBox tested[kTested] = {osg::BoundingBox(x0, y0, z0, centreX, centreY, z1),
                                              osg::BoundingBox(x0, centreY, z0, centreX, y1, z1),
                                              osg::BoundingBox(centreX, y0, z0, x1, centreY, z1)};
    std::vector<SGeodeInfo> quadrants[kTested + 1];
    for (const SGeodeInfo& leaf : leaves) {
        std::size_t quadrant = 0;
        // The first box met wins, so a leaf across a centre line lands in one quadrant only. In a
        // frame from 0 to 100 on both axes, a leaf spanning 40 to 60 on both meets all three boxes
        // and goes to the lower left; one spanning 60 to 70 on both meets none and goes to the
        // upper right, as does a leaf with an empty box.
        while (quadrant < kTested && !BoxesMeet(tested[quadrant], leaf.boundingBox)) {
            ++quadrant;
        }
        quadrants[quadrant].push_back(leaf);
    }

    // With a single filled quadrant the recursion would receive the same list, compute the same
    // frame and never end. With two or more, each part is strictly shorter than the list, so the
    // recursion stops.
    std::size_t nonEmpty = 0;
    for (const std::vector<SGeodeInfo>& quadrant : quadrants) {
        nonEmpty += quadrant.empty() ? 0 : 1;
    }
    // Records that no split separates stay together.
    if (nonEmpty == 1) {
        keepWhole();
        return;
    }
    for (const std::vector<SGeodeInfo>& quadrant : quadrants) {
        if (!quadrant.empty()) {
            // The next level takes its frame from the part's own leaf boxes, not from the
            // quadrant's edges, so leaves reaching over an edge are covered in full.
            GroupLeafTiles(groups, quadrant, boxes);
        }
    }
}

}  // namespace DataCompiler
