#pragma once

#include <osg/BoundingBox>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/Node>
#include <osg/Vec4f>

#include "Platform/Export.h"

namespace Vantrel {

// The box of all geometry under `node`, with the transforms under it applied and none above it;
// the empty box for a null node or one without geometry.
VANTREL_API osg::BoundingBox ComputeBoundingBox(osg::ref_ptr<osg::Node> node);
// The area of the box's projection on the x-y plane; -1.0 when the box is not valid.
VANTREL_API double ComputeBoundingBoxAreaXy(const osg::BoundingBox& box);
// A new, unreferenced geometry drawing the box's twelve edges in `color`, scaled about its centre
// by `scale`; the caller takes ownership (hold it in an osg::ref_ptr).
VANTREL_API osg::Geometry* CreateGeometryBoundingBox(const osg::BoundingBox& box, double scale,
                                                     osg::Vec4f color);
// Sets every pixel of `image` to the background fill (0.5, 0.5, 0.5, 0.0): mid grey, transparent,
// stored as 127, 127, 127, 0 in 8-bit images.
VANTREL_API void FillImageDefaultColor(osg::ref_ptr<osg::Image>& image);

}  // namespace Vantrel
