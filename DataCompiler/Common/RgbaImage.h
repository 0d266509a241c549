#pragma once

#include <osg/GL>
#include <osg/Image>

namespace DataCompiler {

// A two-dimensional image of 8-bit RGBA pixels with its data: what the renderer hands back and
// what stitching and the GeoTIFF writer read, four bytes a pixel.
inline bool IsRgba8(const osg::Image& image)
{
    return image.getPixelFormat() == GL_RGBA && image.getDataType() == GL_UNSIGNED_BYTE && image.s() > 0 &&
           image.t() > 0 && image.r() == 1 && image.data() != nullptr;
}

}  // namespace DataCompiler
