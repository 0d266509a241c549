/*
 * Exports one call that takes file names by value and returns a single-precision bounding box.
 */
#pragma once

#include <string>
#include <vector>

#include <osg/BoundingBox>

#include "Platform/Export.h"

namespace Vantrel {

VANTREL_API osg::BoundingBoxImpl<osg::Vec3f> PreviewModel(std::vector<std::string> files);

}  // namespace Vantrel
