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

// True when every geometry under `root` (a walkable graph) draws only vertices it has: each
// primitive set's ranges or indices lie inside the vertex array, and every per-vertex or overall
// array holds what its binding needs. Bounds and renders read exactly those elements without
// checking, so a damaged file would have them read past the arrays' ends.
bool DrawsWithinItsArrays(const osg::Node& root);

// Takes a graph apart group by group: a refused graph's cycles would otherwise keep it alive
// for ever, and freeing a deep chain would recurse once per level.
void DismantleGraph(osg::Node& root);

// A graph every visitor can walk and every renderer can draw; anything else is refused like a
// file that cannot be read.
bool IsUsableScene(const osg::Node& root);

}  // namespace Vantrel
