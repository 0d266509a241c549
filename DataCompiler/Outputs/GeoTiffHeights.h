#pragma once

// Height pixels decoded for the height model, every pixel of a block: the decoder's result for
// the pixel's red, green and blue, looked up in a table per exponent byte (blue) that is filled by
// that decoder itself on first use, so every value is the decoder's to the bit.
#include <cstddef>

namespace DataCompiler {

// For `count` RGBA pixels, DecodeHeightPixel(pixel) + `offset` as a float where it keeps the pixel,
// otherwise `noData`, into `heights`. Safe to call from any number of threads at once.
void DsmHeights(const unsigned char* rgba, std::size_t count, double offset, float noData, float* heights);

}  // namespace DataCompiler
