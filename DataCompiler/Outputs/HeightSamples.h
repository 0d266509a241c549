#pragma once

// The one reading of a height-mosaic pixel, shared by the height sample files and the DSM.
#include <cstddef>
#include <optional>

namespace DataCompiler {

// True when a height sample goes into a block's height file: `red`, `green` and `blue` are the
// pixel's channels times 255, `height` their decoded value. Heights beyond +-100000 and pixels of
// the background fill (127) or of the renders' clear colour (128) are dropped.
bool KeepHeightSample(float red, float green, float blue, float height);

// The decoded height of an 8-bit RGBA height-mosaic pixel, or empty when the height samples skip
// it (KeepHeightSample). The channels are read as osg::Image::getColor gives them, times 255.
std::optional<float> DecodeHeightPixel(const unsigned char* rgba);

// DecodeHeightPixel of `count` pixels in a row, for readers of whole rows: each height, or NaN
// where DecodeHeightPixel is empty (it never gives NaN).
void DecodeHeightPixels(const unsigned char* rgba, std::size_t count, float* heights);

}  // namespace DataCompiler
