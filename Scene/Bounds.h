/*
 * Measures a node's bounding box, builds a wire-frame box and fills an image with transparent
 * grey.
 */
#pragma once

#include <osg/BoundingBox>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/Node>
#include <osg/Vec4f>

#include "Platform/Export.h"

namespace Vantrel {

VANTREL_API osg::BoundingBox ComputeBoundingBox(osg::ref_ptr<osg::Node> node);
// Returns -1 for an inverted or NaN box.
VANTREL_API double ComputeBoundingBoxAreaXy(const osg::BoundingBox& box);
// Returned without a reference; the caller must take ownership.
VANTREL_API osg::Geometry* CreateGeometryBoundingBox(const osg::BoundingBox& box, double scale,
                                                     osg::Vec4f color);
VANTREL_API void FillImageDefaultColor(osg::ref_ptr<osg::Image>& image);

}  // namespace Vantrel
