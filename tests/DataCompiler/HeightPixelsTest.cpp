#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DataCompiler/Outputs/HeightSamples.h"

namespace {

// Every red, green and blue byte combination, a row of 65536 pixels per red byte: the row reader
// must give exactly the single-pixel reading, bit for bit, and NaN only where that one is empty.
TEST(HeightPixels, RowReadingMatchesThePixelReadingForEveryColour)
{
    constexpr int kRow = 256 * 256;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kRow) * 4);
    std::vector<float> heights(kRow);
    long kept = 0;
    long mismatches = 0;
    for (int red = 0; red < 256; ++red) {
        for (int i = 0; i < kRow; ++i) {
            unsigned char* pixel = pixels.data() + static_cast<std::size_t>(i) * 4;
            pixel[0] = static_cast<unsigned char>(red);
            pixel[1] = static_cast<unsigned char>(i >> 8);
            pixel[2] = static_cast<unsigned char>(i);
            pixel[3] = static_cast<unsigned char>(i * 7);
        }
        DataCompiler::DecodeHeightPixels(pixels.data(), kRow, heights.data());
        for (int i = 0; i < kRow; ++i) {
            const std::optional<float> expected = DataCompiler::DecodeHeightPixel(pixels.data() + i * 4);
            const bool same =
                expected ? std::memcmp(&*expected, &heights[i], sizeof(float)) == 0 : std::isnan(heights[i]);
            if (!same && ++mismatches <= 5) {
                ADD_FAILURE() << "pixel " << red << "," << (i >> 8) << "," << (i & 255) << ": "
                              << (expected ? std::to_string(*expected) : "none") << " read as " << heights[i];
            }
            kept += expected ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Both kinds of pixel occur: the comparison covered heights and skipped pixels alike.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 256L * kRow);
}

}  // namespace
