#pragma once

// Scene files come from outside: a malformed one can link a group back to its own ancestor (the
// .osgb format shares objects by id), nest groups deeper than a thread's stack can walk, or share
// subtrees so often that a walk visits them billions of times. Such a graph would take every
// visitor (bounds, inspection, rendering) into endless recursion or an endless walk; it is
// refused as an unreadable file would be.
#include <cstddef>
#include <osg/Node>

namespace Vantrel {

struct SGraphLimits {
    // Groups on one path from the root, the root included.
    std::size_t depth = 1000;
    // Nodes and drawables a full traversal would visit, shared ones once per path.
    std::size_t visits = 4000000;
};

// True when every traversal of the graph under `root` ends within the limits: no group is its
// own descendant, no path is deeper and no traversal longer than allowed. Walks without recursion.
bool IsWalkableGraph(const osg::Node& root, const SGraphLimits& limits = SGraphLimits());

}  // namespace Vantrel
