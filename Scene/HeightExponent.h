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

HeightExponent DecodeHeightExponent(float exponentChannel);
float UnpackVec3WithExponent(float first, float second, const HeightExponent& exponent);

}  // namespace Vantrel
