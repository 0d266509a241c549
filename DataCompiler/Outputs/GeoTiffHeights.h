#pragma once

// Height pixels decoded for the height model, every pixel of a block, through the row decoder the
// map page and the height samples read with, so every value is DecodeHeightPixel's to the bit.
#include <cstddef>

namespace DataCompiler {

// For `count` RGBA pixels, DecodeHeightPixel(pixel) + `offset` as a float where it keeps the pixel,
// otherwise `noData`, into `heights`. Safe to call from any number of threads at once.
void DsmHeights(const unsigned char* rgba, std::size_t count, double offset, float noData, float* heights);

}  // namespace DataCompiler
