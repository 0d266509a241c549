#pragma once

#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace Vantrel {

// Opens an interactive window (an X display is needed) showing the scene files `files`, in which
// the user may draw a box on the model: P starts it, the right mouse button ends it, Esc closes
// the window. Blocks until the window is closed and returns the last box drawn, or the empty box.
// Files that cannot be read are left out; with none readable it prints ": No data loaded" on
// standard output and returns the empty box at once, opening no window.
VANTREL_API osg::BoundingBoxImpl<osg::Vec3f> PreviewModel(std::vector<std::string> files);

}  // namespace Vantrel
