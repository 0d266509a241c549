#include "Scene/TileInspection.h"

#include <cmath>
#include <filesystem>
#include <osg/Geode>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osgDB/Registry>
#include <unordered_set>

#include "Scene/Bounds.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneText.h"
#include "Scene/SceneWarnings.h"

namespace Vantrel {
namespace {

// Deepest chain of followed paged links; real tile trees are a few dozen levels at most,
// and a malformed chain must not exhaust the worker thread's stack.
constexpr std::size_t kMaxLinkDepth = 64;

// Most files one inspection reads and most leaf records it reports. Real tiles hold a few
// thousand files at most; the limits only stop a malformed or hostile tree, with a warning.
constexpr std::size_t kMaxFilesPerTile = 50000;
constexpr std::size_t kMaxLeavesPerTile = 200000;

enum class EBoxUse { Reportable, NoGeometry, Unusable };

// A box that is not valid (empty, or a NaN bound) holds no geometry to report; a valid one with an
// infinite bound or one beyond kFarthestLeafCoordinate holds geometry that no grid can place.
EBoxUse UseOfBox(const osg::BoundingBox& box)
{
    if (!(box.xMax() >= box.xMin() && box.yMax() >= box.yMin() && box.zMax() >= box.zMin())) {
        return EBoxUse::NoGeometry;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (!(std::fabs(box._min[axis]) <= kFarthestLeafCoordinate) ||
            !(std::fabs(box._max[axis]) <= kFarthestLeafCoordinate)) {
            return EBoxUse::Unusable;
        }
    }
    return EBoxUse::Reportable;
}

// The registry's options, except that nodes are never taken from or put into the object
// cache: callers walk trees on several threads at once, and a shared cached node would have
// its bounds computed lazily by all of them together.
osg::ref_ptr<const osgDB::Options> ReadOptions()
{
    const osgDB::Options* registryOptions = osgDB::Registry::instance()->getOptions();
    if (!registryOptions || (registryOptions->getObjectCacheHint() & osgDB::Options::CACHE_NODES) == 0) {
        return registryOptions;
    }
    osg::ref_ptr<osgDB::Options> uncached = registryOptions->cloneOptions();
    uncached->setObjectCacheHint(static_cast<osgDB::Options::CacheHintOptions>(
        uncached->getObjectCacheHint() & ~osgDB::Options::CACHE_NODES));
    return uncached;
}

std::string PathKey(const std::string& path)
{
    return std::filesystem::path(path).lexically_normal().generic_string();
}

class PagedLODVisitor : public osg::NodeVisitor {
public:
    PagedLODVisitor(bool flag, osg::ref_ptr<const osgDB::Options> options, const std::string& rootFile)
        : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN),
          m_flag(flag),
          m_options(std::move(options)),
          m_rootFile(rootFile)
    {
        m_openFiles.push_back(PathKey(rootFile));
        m_openPaths.push_back(rootFile);
        m_walkedFiles.insert(m_openFiles.back());
    }

    void apply(osg::PagedLOD& node) override
    {
        const unsigned ranges = node.getNumFileNames();
        if (ranges == 0) {
            return;
        }
        if (ranges == 1) {
            ApplySingleRange(node);
            return;
        }
        FollowFinerLevel(node);
    }

    void apply(osg::Group& group) override
    {
        for (unsigned i = 0; i < group.getNumChildren(); ++i) {
            osg::Node* child = group.getChild(i);
            if (child->asGeode() != nullptr && !m_names.empty()) {
                Report(m_names.back(), child, CurrentFile());
            }
        }
        traverse(group);
    }

    STileLeaves TakeFindings() { return STileLeaves{std::move(m_results), std::move(m_faults)}; }

private:
    // Reports the geometry under `node` as a leaf named `fileName`; `path` is the file that holds
    // that geometry, for the fault when its bounds cannot be used.
    void Report(const std::string& fileName, osg::Node* node, const std::string& path)
    {
        if (m_results.size() >= kMaxLeavesPerTile) {
            WarnOnce(m_leafLimitWarned, ConsoleText::kLeafLimitReached, kMaxLeavesPerTile);
            return;
        }
        SGeodeInfo info;
        info.fileName = fileName;
        info.boundingBox = ComputeBoundingBox(node);
        switch (UseOfBox(info.boundingBox)) {
            case EBoxUse::Reportable:
                m_reportedNames.insert(fileName);
                m_results.push_back(std::move(info));
                break;
            case EBoxUse::Unusable:
                AddFault(fileName, path, ELeafFault::UnusableBounds);
                break;
            case EBoxUse::NoGeometry:
                break;
        }
    }

    void AddFault(const std::string& fileName, const std::string& path, ELeafFault fault)
    {
        if (m_faults.size() < kMaxLeavesPerTile) {
            m_faults.push_back(SLeafFault{fileName, path, fault});
        }
    }

    const std::string& CurrentFile() const { return m_openPaths.back(); }

    // A leaf level: either the node names its own file, or it holds the geometry of the
    // file being walked, reported once for that file.
    void ApplySingleRange(osg::PagedLOD& node)
    {
        if (!node.getFileName(0).empty()) {
            Report(node.getFileName(0), &node, CurrentFile());
            return;
        }
        if (node.getNumChildren() == 0 || node.getChild(0)->asGeode() == nullptr || m_names.empty()) {
            return;
        }
        // A set, not a scan of the results: a file of thousands of such nodes stays linear.
        const std::string& current = m_names.back();
        if (m_reportedNames.count(current) == 0) {
            Report(current, node.getChild(0), CurrentFile());
        }
    }

    // Only range 1 is followed: range 0 and the node's in-memory children are coarser levels.
    void FollowFinerLevel(osg::PagedLOD& node)
    {
        const std::string& linked = node.getFileName(1);
        m_names.push_back(linked);
        const std::string path = node.getDatabasePath() + linked;
        const std::string key = PathKey(path);

        // A file already walked in this tree has given its leaves: a tree whose files link to
        // the same finer file many times over is walked once per file, not once per path.
        if (m_walkedFiles.count(key) != 0 && !IsOpen(key)) {
            m_names.pop_back();
            return;
        }
        osg::ref_ptr<osg::Node> root;
        const bool followed = CanFollow(key);
        if (followed) {
            m_walkedFiles.insert(key);
            root = ReadCheckedScene(path, m_options.get());
        }
        if (root && root->asGeode() != nullptr) {
            Report(linked, root.get(), path);
        } else if (root) {
            m_openFiles.push_back(key);
            m_openPaths.push_back(path);
            root->accept(*this);
            m_openPaths.pop_back();
            m_openFiles.pop_back();
        } else {
            // The finer level is missing: the coarse geometry stands in, named after the file
            // that holds this node (or the link itself when that is the inspected file).
            const std::string& holder = m_names.size() >= 2 ? m_names[m_names.size() - 2] : m_names.back();
            // A link that was read and failed is a damaged tree; one not followed (a cycle, a
            // chain too deep) or naming no file ends the walk as designed.
            if (followed && !linked.empty()) {
                AddFault(holder, path, ELeafFault::Unreadable);
            }
            Report(holder, &node, CurrentFile());
        }
        m_names.pop_back();
    }

    // A link back into a file already being walked, or a chain deeper than any real tile,
    // is treated like a file that cannot be read.
    bool CanFollow(const std::string& key)
    {
        if (m_openFiles.size() > kMaxLinkDepth) {
            WarnOnce(m_depthLimitWarned, ConsoleText::kLinkDepthReached, kMaxLinkDepth);
            return false;
        }
        if (IsOpen(key)) {
            return false;
        }
        if (m_walkedFiles.size() >= kMaxFilesPerTile) {
            WarnOnce(m_fileLimitWarned, ConsoleText::kLinkLimitReached, kMaxFilesPerTile);
            return false;
        }
        return true;
    }

    bool IsOpen(const std::string& key) const
    {
        for (const std::string& open : m_openFiles) {
            if (open == key) {
                return true;
            }
        }
        return false;
    }

    void WarnOnce(bool& warned, const char* text, std::size_t limit)
    {
        if (!warned) {
            warned = true;
            ReportSceneWarning(text + std::to_string(limit) + "): '" + m_rootFile + "'");
        }
    }

    std::vector<SGeodeInfo> m_results;
    std::vector<std::string> m_names;
    // Kept for callers that pass it; the walk is the same either way.
    [[maybe_unused]] bool m_flag;
    osg::ref_ptr<const osgDB::Options> m_options;
    std::string m_rootFile;
    std::vector<std::string> m_openFiles;
    // The same files as they were read, for naming them.
    std::vector<std::string> m_openPaths;
    std::vector<SLeafFault> m_faults;
    std::unordered_set<std::string> m_reportedNames;
    // Every file read by this inspection, the inspected one included.
    std::unordered_set<std::string> m_walkedFiles;
    bool m_fileLimitWarned = false;
    bool m_depthLimitWarned = false;
    bool m_leafLimitWarned = false;
};

STileLeaves WalkTileTree(const std::string& sceneFile, bool flag)
{
    osg::ref_ptr<const osgDB::Options> options = ReadOptions();
    osg::ref_ptr<osg::Node> root = ReadCheckedScene(sceneFile, options.get());
    if (!root) {
        return {};
    }
    PagedLODVisitor visitor(flag, options, sceneFile);
    root->accept(visitor);
    return visitor.TakeFindings();
}

}  // namespace

std::vector<SGeodeInfo> GetGeodeFileInfo(std::string sceneFile, bool flag)
{
    return WalkTileTree(sceneFile, flag).leaves;
}

STileLeaves InspectTileLeaves(const std::string& sceneFile) { return WalkTileTree(sceneFile, false); }

}  // namespace Vantrel
