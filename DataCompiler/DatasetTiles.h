#pragma once

// What the stages that walk a dataset's tiles share: the listing of its tile folders, and the
// box test of the leaf split and the extraction.

#include <osg/BoundingBox>
#include <string>
#include <vector>

namespace DataCompiler {

// The names of the entries of a tiles folder (a prefix ending with a separator), in the order
// the system lists them; empty when it cannot be read.
std::vector<std::string> ListTileFolders(const std::string& tilesFolder);

// Closed intervals on all three axes: touching boxes meet; an empty box, or one with a NaN
// bound, meets nothing.
bool BoxesMeet(const osg::BoundingBox& a, const osg::BoundingBox& b);

}  // namespace DataCompiler
