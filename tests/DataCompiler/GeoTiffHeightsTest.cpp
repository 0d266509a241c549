/*
 * Fills a row of 65,536 RGBA pixels for each exponent byte, converts it with one DsmHeights call
 * and checks every float against DecodeHeightPixel plus the offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "DataCompiler/Outputs/GeoTiffHeights.h"
#include "DataCompiler/Outputs/HeightSamples.h"

namespace {

// Every red and green byte under 48 exponent bytes of both signs, with and without an offset,
// compared with the decoder of one pixel, to the bit.
TEST(DsmHeights, AreTheDecodersHeightsToTheBit)
{
    constexpr float kNoData = -9999.0f;
    std::vector<unsigned char> row(256 * 256 * 4);
    std::vector<float> heights(256 * 256);
    for (int step = 0; step < 48; ++step) {
        // 53 is odd, so the 48 steps give 48 different bytes: 7, 60, 113, 166, 219, then 272 % 256
        // = 16.
        const auto blue = static_cast<unsigned char>((step * 53 + 7) % 256);
        for (int red = 0; red < 256; ++red) {
            for (int green = 0; green < 256; ++green) {
                unsigned char* pixel = row.data() + 4 * (red * 256 + green);
                pixel[0] = static_cast<unsigned char>(red);
                pixel[1] = static_cast<unsigned char>(green);
                pixel[2] = blue;
                pixel[3] = static_cast<unsigned char>(green);
            }
        }
        const double offset = step % 2 == 0 ? 0.0 : 312.25;
        DataCompiler::DsmHeights(row.data(), 256 * 256, offset, kNoData, heights.data());
        int mismatches = 0;
        for (std::size_t i = 0; i < heights.size(); ++i) {
            const std::optional<float> decoded = DataCompiler::DecodeHeightPixel(row.data() + 4 * i);
            // The sum is made in double and rounded to float once. Rounding elsewhere could change
            // the last bit, which memcmp would count. A pixel without a decoded height must hold
            // kNoData.
            const float expected = decoded ? static_cast<float>(*decoded + offset) : kNoData;
            mismatches += std::memcmp(&expected, &heights[i], sizeof(float)) != 0 ? 1 : 0;
        }
        EXPECT_EQ(mismatches, 0) << "exponent byte " << static_cast<int>(blue);
    }
}

}  // namespace
