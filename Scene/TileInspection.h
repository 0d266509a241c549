#pragma once

#include <string>
#include <vector>

#include <osg/BoundingBox>

#include "Platform/Export.h"

namespace Vantrel {

// One leaf of a paged tile tree: the file that holds it, as the referring paged node
// names it, and the bounds of its geometry.
struct VANTREL_API SGeodeInfo {
    std::string fileName;
    osg::BoundingBox boundingBox;
};

VANTREL_API std::vector<SGeodeInfo> GetGeodeFileInfo(std::string sceneFile, bool flag);

}  // namespace Vantrel
