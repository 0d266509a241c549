#pragma once

#include <osg/Program>
#include <osg/Vec3f>
#include <osg/Vec4f>

#include "Platform/Export.h"

namespace Vantrel {

VANTREL_API osg::Vec3f PackFloatToVec3(float value);
VANTREL_API osg::Vec4f PackFloatToVec4(float value);
VANTREL_API float UnpackVec3ToFloat(osg::Vec3f packed);
VANTREL_API float UnpackVec4ToFloat(osg::Vec4f packed);
VANTREL_API osg::ref_ptr<osg::Program> GetHeightProgram();

// Draws as the renderer's texture program and the height program would in one pass: the colour of
// the unit-0 texture (sampler uniform "texture") to fragment output 0 and the packed height of the
// drawable's own z to output 1. For a camera with two colour buffers. Internal.
osg::ref_ptr<osg::Program> GetColourAndHeightProgram();

}  // namespace Vantrel
