#include "Scene/HeightEncoding.h"

#include <algorithm>
#include <cmath>
#include <osg/Shader>
#include <string>

#include "Scene/HeightExponent.h"

namespace Vantrel {
namespace {

// Weights of the mantissa bytes (the first two are the row decoders' too; 0x377FFFF6 is the
// second's bit pattern) and 2^-24.
constexpr float kWeight1 = kFirstChannelWeight;
constexpr float kWeight2 = kSecondChannelWeight;
constexpr float kWeight3 = 5.960464477539063e-8f;

constexpr float kExponentBias = 38.0f;
constexpr float kLargestMantissa = 0.99999994f;  // 1 - 2^-24

// Decimal exponent e with 10^(e-1) <= a < 10^e. log10 alone is off by one near exact
// powers of ten, so its guess is corrected against the powers themselves in 64 bits.
// Infinity and NaN pass through as they come from log10.
double DecimalExponent(float magnitude)
{
    const double a = static_cast<double>(magnitude);
    double e = std::floor(std::log10(a)) + 1.0;
    if (std::pow(10.0, e - 1.0) > a) {
        e -= 1.0;
    } else if (std::pow(10.0, e) <= a) {
        e += 1.0;
    }
    return e;
}

// Encodes `value` into `count` mantissa bytes followed by the exponent byte.
void Pack(float value, float* channels, int count)
{
    // Zero has no decimal exponent; all-zero channels decode back to exactly 0.
    if (value == 0.0f) {
        for (int i = 0; i <= count; ++i) {
            channels[i] = 0.0f;
        }
        return;
    }
    const float sign = value < 0.0f ? 1.0f : 0.0f;
    const float magnitude = std::fabs(value);
    const double e = DecimalExponent(magnitude);
    float mantissa = static_cast<float>(static_cast<double>(magnitude) / std::pow(10.0, e));
    // Just below a power of ten that no float holds (0.01, 1e-37, ...) the quotient rounds up
    // to 1.0, which would make M1 = 256; the largest float below 1 keeps every byte in range.
    mantissa = std::min(mantissa, kLargestMantissa);

    // Each step shifts one byte out of the mantissa; exact in 32-bit float.
    float t = mantissa;
    for (int i = 0; i < count; ++i) {
        t = t * 256.0f;
        const float byte = std::floor(t);
        channels[i] = byte;
        t = t - byte;
    }
    channels[count] = (static_cast<float>(e) + kExponentBias) * 2.0f + sign;
}

using SignAndPower = HeightExponent;

// Splits the exponent byte into the sign factor (+1 for even, -1 for odd) and 10^e.
SignAndPower DecodeExponent(float exponentByte)
{
    const float half = exponentByte * 0.5f;
    const float k = std::floor(half);
    const float fraction = half - k;
    const float sign = -((fraction * 2.0f) * 2.0f - 1.0f);
    const float e = k - kExponentBias;
    return {sign, std::pow(10.0, static_cast<double>(e))};
}

const char* const kHeightVertexShader = R"(#version 120
varying float height;
void main()
{
    // the height in the drawable's own coordinates, before any transform
    height = gl_Vertex.z;
    gl_Position = ftransform();
}
)";

// Single-precision version of PackFloatToVec3. The exponent guess from log2 can be off
// by one at exact powers of ten, so it is corrected against exact powers of ten (built by
// multiplication, exact up to 1e10 unlike pow()) and the mantissa kept below 1.
const char* const kHeightPacking = R"(
float powerOfTen(float n)
{
    float p = 1.0;
    for (int i = 0; i < 40; ++i) {
        if (float(i) >= n) {
            break;
        }
        p *= 10.0;
    }
    return p;
}

// a / 10^e without overflowing 10^39 or leaving the normal range for 10^-38
float mantissaOf(float a, float e)
{
    if (e < 0.0) {
        return a * powerOfTen(-e);
    }
    if (e > 38.0) {
        return a / powerOfTen(e - 1.0) / 10.0;
    }
    return a / powerOfTen(e);
}

vec4 packedHeight(float h)
{
    float a = abs(h);
    // zero has no decimal exponent: all-zero channels decode back to 0
    if (a == 0.0) {
        return vec4(0.0, 0.0, 0.0, 1.0);
    }
    float s = h < 0.0 ? 1.0 : 0.0;
    float e = floor(log2(a) / log2(10.0)) + 1.0;
    float m = mantissaOf(a, e);
    if (m < 0.1) {
        e -= 1.0;
        m = mantissaOf(a, e);
    }
    if (m >= 1.0) {
        e += 1.0;
        m = mantissaOf(a, e);
    }
    // keeps M1 and M2 at 255 at most when rounding lands on 1.0
    m = min(m, 0.99999994);
    float t1 = m * 256.0;
    float m1 = floor(t1);
    float t2 = (t1 - m1) * 256.0;
    float m2 = floor(t2);
    float exponentByte = (e + 38.0) * 2.0 + s;
    return vec4(m1 / 255.0, m2 / 255.0, exponentByte / 255.0, 1.0);
}
)";

const char* const kHeightFragmentMain = R"(
void main()
{
    gl_FragColor = packedHeight(height);
}
)";

// Both programs' vertices: the renderer's texture coordinate and the height program's height,
// with the same fixed-function transform, so both outputs cover the same pixels.
const char* const kColourAndHeightVertexShader = R"(#version 120
varying vec2 uv;
varying float height;
void main()
{
    height = gl_Vertex.z;
    gl_Position = ftransform();
    uv = gl_MultiTexCoord0.xy;
}
)";

// The renderer's own texture lookup to output 0, the packed height to output 1.
const char* const kColourAndHeightFragmentMain = R"(
uniform sampler2D texture;
varying vec2 uv;
void main()
{
    gl_FragData[0] = texture2D(texture, uv);
    gl_FragData[1] = packedHeight(height);
}
)";

std::string HeightFragmentShader(const char* main)
{
    return std::string("#version 120\nvarying float height;\n") + kHeightPacking + main;
}

}  // namespace

osg::Vec3f PackFloatToVec3(float value)
{
    float channels[3];
    Pack(value, channels, 2);
    return osg::Vec3f(channels[0], channels[1], channels[2]);
}

osg::Vec4f PackFloatToVec4(float value)
{
    float channels[4];
    Pack(value, channels, 3);
    return osg::Vec4f(channels[0], channels[1], channels[2], channels[3]);
}

HeightExponent DecodeHeightExponent(float exponentChannel) { return DecodeExponent(exponentChannel); }

float UnpackVec3ToFloat(osg::Vec3f packed)
{
    return UnpackVec3WithExponent(packed.x(), packed.y(), DecodeExponent(packed.z()));
}

float UnpackVec4ToFloat(osg::Vec4f packed)
{
    const SignAndPower exponent = DecodeExponent(packed.w());
    const float sum = (exponent.sign * packed.x()) * kWeight1 + (exponent.sign * packed.y()) * kWeight2 +
                      (exponent.sign * packed.z()) * kWeight3;
    return static_cast<float>(exponent.power * static_cast<double>(sum));
}

osg::ref_ptr<osg::Program> GetHeightProgram()
{
    osg::ref_ptr<osg::Program> program = new osg::Program;
    program->addShader(new osg::Shader(osg::Shader::VERTEX, kHeightVertexShader));
    program->addShader(new osg::Shader(osg::Shader::FRAGMENT, HeightFragmentShader(kHeightFragmentMain)));
    return program;
}

osg::ref_ptr<osg::Program> GetColourAndHeightProgram()
{
    osg::ref_ptr<osg::Program> program = new osg::Program;
    program->addShader(new osg::Shader(osg::Shader::VERTEX, kColourAndHeightVertexShader));
    program->addShader(
        new osg::Shader(osg::Shader::FRAGMENT, HeightFragmentShader(kColourAndHeightFragmentMain)));
    return program;
}

}  // namespace Vantrel
