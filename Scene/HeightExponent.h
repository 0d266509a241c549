#pragma once

// The exponent channel's part of a decoded height (its sign and power of ten), for decoders of
// many heights that work it out once per channel value: UnpackVec3ToFloat(packed) equals
// UnpackVec3WithExponent(packed.x(), packed.y(), DecodeHeightExponent(packed.z())). Internal to
// the library.
namespace Vantrel {

struct HeightExponent {
    float sign;
    double power;
};

// Weights of the first and second channels in the mantissa: 2^-8 and the 32-bit float nearest
// 0.00001525878 (deliberately not 2^-16), as the height program packs them.
inline constexpr float kFirstChannelWeight = 0.00390625f;
inline constexpr float kSecondChannelWeight = 0.00001525878f;

HeightExponent DecodeHeightExponent(float exponentChannel);

// Inline: row decoders call it once a pixel.
inline float UnpackVec3WithExponent(float first, float second, const HeightExponent& exponent)
{
    const float sum =
        (exponent.sign * first) * kFirstChannelWeight + (exponent.sign * second) * kSecondChannelWeight;
    return static_cast<float>(exponent.power * static_cast<double>(sum));
}

}  // namespace Vantrel
