#pragma once

#include <osg/BoundingBox>
#include <string>

namespace Tool {

// A drawn box as the tool prints it: "min x y z max x y z" as six numbers that read back
// to the same single-precision values, or "no box" when nothing was finished.
std::string SelectionBoxText(const osg::BoundingBox& box);

}  // namespace Tool
