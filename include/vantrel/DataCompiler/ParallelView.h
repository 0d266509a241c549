#pragma once

// The parallel views a run renders its tiles in, for hosts that render a scene the same way.
#include <osg/BoundingBox>
#include <osg/Vec2f>
#include <osg/Vec3d>
#include <string>

#include "DataCompiler/DataCompiler.h"
#include "Platform/Export.h"

namespace DataCompiler {

// An orthographic camera: at `eye`, looking at `center`, image rows growing along `up`, the image
// `extent` wide and high in scene units.
struct SParallelView {
    osg::Vec3d eye;
    osg::Vec3d center;
    osg::Vec3d up;
    osg::Vec2f extent;
};

// The view of `box` from `view` that spans exactly the box's outline as that view sees it, as
// the run frames a tile. Straight down: the box's x and y extent, the eye above the box centre
// twice its half diagonal. Oblique: the outline of the box's eight corners in the view's image
// plane, the eye twice that box's half diagonal away towards the camera.
VANTREL_API SParallelView ViewOfBox(const SOrthophotoView& view, const osg::BoundingBox& box);

// Whether a run can render in `view` (an oblique view's tilt within 5 to 70 degrees, its
// reference height, when set, finite).
VANTREL_API bool IsUsableView(const SOrthophotoView& view);

// The direction a name gives ("vertical", "north", "east", "south", "west"); false for any
// other text.
VANTREL_API bool ViewDirectionFromName(const std::string& name, EViewDirection& direction);

}  // namespace DataCompiler
