#pragma once

#include <osg/Program>
#include <osg/Vec3f>
#include <osg/Vec4f>

#include "Platform/Export.h"

namespace Vantrel {

// A height held in a pixel's colour: two mantissa bytes and an exponent byte (three channels), or
// three mantissa bytes and the exponent (four), each channel a float from 0 to 255.
VANTREL_API osg::Vec3f PackFloatToVec3(float value);
VANTREL_API osg::Vec4f PackFloatToVec4(float value);
// The height that PackFloatToVec3 and PackFloatToVec4 encode, from channels of 0 to 255 (byte
// values, not the 0-1 floats of osg::Image::getColor).
VANTREL_API float UnpackVec3ToFloat(osg::Vec3f packed);
VANTREL_API float UnpackVec4ToFloat(osg::Vec4f packed);
// A new shader program (every call builds one) that draws each fragment's height (its z in the
// model's coordinates) in the three-channel encoding, for a render straight from above.
VANTREL_API osg::ref_ptr<osg::Program> GetHeightProgram();

// Draws as the renderer's texture program and the height program would in one pass: the colour of
// the unit-0 texture (sampler uniform "texture") to fragment output 0 and the packed height of the
// drawable's own z to output 1. For a camera with two colour buffers. Internal.
osg::ref_ptr<osg::Program> GetColourAndHeightProgram();

}  // namespace Vantrel
