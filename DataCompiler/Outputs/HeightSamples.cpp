#include "DataCompiler/Outputs/HeightSamples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <osg/Image>

#include "Scene/HeightEncoding.h"
#include "Scene/HeightExponent.h"

namespace DataCompiler {
namespace {

// Samples decoding to heights beyond this magnitude are not terrain.
constexpr float kHeightLimit = 100000.0f;

// Channel values exactly as getColor reads them, times 255, which is not always the byte value.
const std::array<float, 256>& ChannelValues()
{
    static const std::array<float, 256> values = [] {
        osg::ref_ptr<osg::Image> bytes = new osg::Image;
        bytes->allocateImage(256, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        for (int b = 0; b < 256; ++b) {
            unsigned char* pixel = bytes->data(b, 0);
            std::fill(pixel, pixel + 4, static_cast<unsigned char>(b));
        }
        std::array<float, 256> table{};
        for (int b = 0; b < 256; ++b) {
            table[b] = bytes->getColor(b, 0).r() * 255.0f;
        }
        return table;
    }();
    return values;
}

// The exponent channel's decoding for each byte value: heights repeat few of them.
const std::array<Vantrel::HeightExponent, 256>& ExponentValues()
{
    static const std::array<Vantrel::HeightExponent, 256> values = [] {
        std::array<Vantrel::HeightExponent, 256> table{};
        for (int b = 0; b < 256; ++b) {
            table[b] = Vantrel::DecodeHeightExponent(ChannelValues()[b]);
        }
        return table;
    }();
    return values;
}

// Per byte value: whether its channel value truncates to the fill (127) or to the clear colour (128).
struct FillBytes {
    std::array<unsigned char, 256> fill{};
    std::array<unsigned char, 256> clear{};
};

const FillBytes& FillBytesOf()
{
    static const FillBytes bytes = [] {
        FillBytes table;
        for (int b = 0; b < 256; ++b) {
            const float value = std::trunc(ChannelValues()[b]);
            table.fill[b] = value == 127.0f ? 1 : 0;
            table.clear[b] = value == 128.0f ? 1 : 0;
        }
        return table;
    }();
    return bytes;
}

}  // namespace

bool KeepHeightSample(float red, float green, float blue, float height)
{
    if (height > kHeightLimit || height < -kHeightLimit) {
        return false;
    }
    // The fill (127) and the renders' clear colour (128) carry no height.
    const float r = std::trunc(red);
    const float g = std::trunc(green);
    const float b = std::trunc(blue);
    return !((r == 127.0f && g == 127.0f && b == 127.0f) || (r == 128.0f && g == 128.0f && b == 128.0f));
}

std::optional<float> DecodeHeightPixel(const unsigned char* rgba)
{
    const std::array<float, 256>& channel = ChannelValues();
    const float red = channel[rgba[0]];
    const float green = channel[rgba[1]];
    const float blue = channel[rgba[2]];
    const float height = Vantrel::UnpackVec3WithExponent(red, green, ExponentValues()[rgba[2]]);
    if (!KeepHeightSample(red, green, blue, height)) {
        return std::nullopt;
    }
    return height;
}

void DecodeHeightPixels(const unsigned char* rgba, std::size_t count, float* heights)
{
    const std::array<float, 256>& channel = ChannelValues();
    const std::array<Vantrel::HeightExponent, 256>& exponents = ExponentValues();
    const FillBytes& fillBytes = FillBytesOf();
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* pixel = rgba + i * 4;
        const float height =
            Vantrel::UnpackVec3WithExponent(channel[pixel[0]], channel[pixel[1]], exponents[pixel[2]]);
        // KeepHeightSample, its channel tests read from the tables.
        const bool background =
            (fillBytes.fill[pixel[0]] & fillBytes.fill[pixel[1]] & fillBytes.fill[pixel[2]]) != 0 ||
            (fillBytes.clear[pixel[0]] & fillBytes.clear[pixel[1]] & fillBytes.clear[pixel[2]]) != 0;
        const bool inRange = !(height > kHeightLimit || height < -kHeightLimit);
        heights[i] = inRange && !background ? height : std::numeric_limits<float>::quiet_NaN();
    }
}

}  // namespace DataCompiler
