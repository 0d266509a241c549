#include "DataCompiler/Outputs/GeoTiffHeights.h"

#include <cmath>

#include "DataCompiler/Outputs/HeightSamples.h"

namespace DataCompiler {

void DsmHeights(const unsigned char* rgba, std::size_t count, double offset, float noData, float* heights)
{
    // Decoded in place: the row decoder gives NaN for a pixel it does not keep, and no kept height is NaN.
    DecodeHeightPixels(rgba, count, heights);
    for (std::size_t i = 0; i < count; ++i) {
        heights[i] = std::isnan(heights[i]) ? noData : static_cast<float>(heights[i] + offset);
    }
}

}  // namespace DataCompiler
