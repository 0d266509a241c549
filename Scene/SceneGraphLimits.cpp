#include "Scene/SceneGraphLimits.h"

#include <osg/Group>
#include <unordered_set>
#include <vector>

namespace Vantrel {
namespace {

struct SPathStep {
    const osg::Group* group;
    unsigned int nextChild;
};

}  // namespace

bool IsWalkableGraph(const osg::Node& root, const SGraphLimits& limits)
{
    std::vector<SPathStep> path;
    std::unordered_set<const osg::Group*> onPath;
    // A group met again while it is still on the path is its own descendant.
    auto enter = [&](const osg::Node& node) {
        const osg::Group* group = node.asGroup();
        if (group == nullptr) {
            return true;
        }
        if (path.size() >= limits.depth || !onPath.insert(group).second) {
            return false;
        }
        path.push_back(SPathStep{group, 0});
        return true;
    };

    std::size_t visits = 1;
    if (!enter(root)) {
        return false;
    }
    while (!path.empty()) {
        SPathStep& step = path.back();
        if (step.nextChild >= step.group->getNumChildren()) {
            onPath.erase(step.group);
            path.pop_back();
            continue;
        }
        const osg::Node* child = step.group->getChild(step.nextChild++);
        if (child == nullptr) {
            continue;
        }
        if (++visits > limits.visits || !enter(*child)) {
            return false;
        }
    }
    return true;
}

}  // namespace Vantrel
