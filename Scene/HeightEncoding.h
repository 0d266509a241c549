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

}  // namespace Vantrel
