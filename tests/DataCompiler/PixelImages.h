#pragma once

// RGBA test images set and read pixel by pixel, for the stitching tests that build tiles by hand.
#include <algorithm>
#include <array>
#include <osg/Image>

namespace PixelImages {

using Pixel = std::array<unsigned char, 4>;

inline osg::ref_ptr<osg::Image> MakeImage(int width, int height, const Pixel& fill)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            std::copy(fill.begin(), fill.end(), image->data(column, row));
        }
    }
    return image;
}

inline void SetPixel(osg::Image& image, int column, int row, const Pixel& pixel)
{
    std::copy(pixel.begin(), pixel.end(), image.data(column, row));
}

inline Pixel PixelOf(const osg::Image& image, int column, int row)
{
    const unsigned char* data = image.data(column, row);
    return {data[0], data[1], data[2], data[3]};
}

}  // namespace PixelImages
