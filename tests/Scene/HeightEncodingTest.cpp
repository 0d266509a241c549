/*
 * Checks how a height is packed into three or four channels, how it is unpacked again, and the
 * shader program that goes with the encoding. A value is split into a mantissa from 0.1 up to but
 * not including 1 and a power of ten. The leading channels hold the mantissa's base-256 digits,
 * and the last holds twice the exponent plus 38, with one added for negative values. Fixed tables
 * pin single values in each direction, and a sweep then packs and unpacks to bound the loss. The
 * shaders are checked by their source text only.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <osg/Shader>
#include <ostream>
#include <string>

#include "Scene/HeightEncoding.h"

namespace {

struct Pack3Case {
    float value;
    osg::Vec3f packed;
};

void PrintTo(const Pack3Case& c, std::ostream* os) { *os << c.value; }

class Pack3 : public ::testing::TestWithParam<Pack3Case> {};

TEST_P(Pack3, EncodesToExactChannelValues)
{
    const Pack3Case& c = GetParam();
    // Channels are whole numbers on the byte scale, held in floats, so they can be compared
    // exactly.
    const osg::Vec3f packed = Vantrel::PackFloatToVec3(c.value);
    EXPECT_EQ(packed.x(), c.packed.x()) << c.value;
    EXPECT_EQ(packed.y(), c.packed.y()) << c.value;
    EXPECT_EQ(packed.z(), c.packed.z()) << c.value;
}

// 1.0 is 0.1 * 10^1. The mantissa gives 0.1 * 256 = 25.6, so 25, and the rest 0.6 * 256 = 153.6,
// so 153. The last channel is 2 * (1 + 38) = 78, or 79 for -1.0.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, Pack3,
    ::testing::Values(Pack3Case{1.0f, {25, 153, 78}}, Pack3Case{-1.0f, {25, 153, 79}},
                      // exact powers of ten keep the mantissa at 0.1, never 1.0
                      Pack3Case{10.0f, {25, 153, 80}}, Pack3Case{100.0f, {25, 153, 82}},
                      Pack3Case{1000.0f, {25, 153, 84}}, Pack3Case{0.1f, {25, 153, 76}},
                      Pack3Case{0.5f, {128, 0, 76}}, Pack3Case{123.456f, {31, 154, 82}},
                      Pack3Case{3.4e38f, {87, 10, 154}},
                      // the float nearest 0.01 lies just below it: the mantissa must not round to 1
                      Pack3Case{0.01f, {255, 255, 72}},
                      // below 10^-39 the exponent byte goes negative
                      Pack3Case{1e-40f, {255, 255, -4}},
                      // zero encodes as all-zero channels, which decode back to zero
                      Pack3Case{0.0f, {0, 0, 0}}, Pack3Case{-0.0f, {0, 0, 0}}));

TEST(HeightEncoding, FourChannelsKeepAThirdMantissaByte)
{
    EXPECT_EQ(Vantrel::PackFloatToVec4(123.456f), osg::Vec4f(31, 154, 208, 82));
    // 0.75 * 256 is exactly 192, so the lower digits are zero. The exponent is 0, which gives 2 *
    // 38 = 76, plus one for the sign.
    EXPECT_EQ(Vantrel::PackFloatToVec4(-0.75f), osg::Vec4f(192, 0, 0, 77));
    EXPECT_EQ(Vantrel::PackFloatToVec4(0.0f), osg::Vec4f(0, 0, 0, 0));
    EXPECT_EQ(Vantrel::PackFloatToVec4(-0.0f), osg::Vec4f(0, 0, 0, 0));
}

TEST(HeightEncoding, ZeroRoundTripsThroughBothDecoders)
{
    // Zero has no decimal exponent, so the general split cannot produce it and it needs this check
    // of its own.
    EXPECT_EQ(Vantrel::UnpackVec3ToFloat(Vantrel::PackFloatToVec3(0.0f)), 0.0f);
    EXPECT_EQ(Vantrel::UnpackVec4ToFloat(Vantrel::PackFloatToVec4(0.0f)), 0.0f);
}

struct Unpack3Case {
    osg::Vec3f packed;
    float value;
    // Zero demands an exact result, for values whose digits lose nothing.
    float tolerance;
};

void PrintTo(const Unpack3Case& c, std::ostream* os)
{
    *os << c.packed.x() << "_" << c.packed.y() << "_" << c.packed.z();
}

class Unpack3 : public ::testing::TestWithParam<Unpack3Case> {};

TEST_P(Unpack3, DecodesToValue)
{
    const Unpack3Case& c = GetParam();
    EXPECT_NEAR(Vantrel::UnpackVec3ToFloat(c.packed), c.value, c.tolerance);
}

// For 25, 153, 78 the mantissa is 25/256 + 153/65536 = 0.099990845 and the exponent 78/2 - 38 = 1,
// hence 0.99990845. An odd last channel means negative: 127 halves to 63, which gives exponent 25
// and a minus sign.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, Unpack3,
    ::testing::Values(Unpack3Case{{25, 153, 78}, 0.99990845f, 1e-7f},
                      Unpack3Case{{25, 153, 79}, -0.99990845f, 1e-7f}, Unpack3Case{{128, 0, 76}, 0.5f, 0.0f},
                      Unpack3Case{{31, 154, 82}, 123.4436f, 1e-4f}, Unpack3Case{{0, 0, 0}, 0.0f, 0.0f},
                      // the renders' clear colour and the fill colour are huge heights, not 0
                      Unpack3Case{{128, 128, 128}, 5.0195e25f, 0.0001e25f},
                      Unpack3Case{{127, 127, 127}, -4.9803e24f, 0.0001e24f}));

TEST(HeightEncoding, FourChannelDecodeRecoversValue)
{
    // The third digit brings the result to within 1e-5, where three channels give only 123.4436.
    EXPECT_NEAR(Vantrel::UnpackVec4ToFloat({31, 154, 208, 82}), 123.456001f, 1e-5f);
    EXPECT_EQ(Vantrel::UnpackVec4ToFloat({192, 0, 0, 77}), -0.75f);
}

TEST(HeightEncoding, LargeExponentDecodesToInfinity)
{
    // The exponent is 156/2 - 38 = 40, and 0.0977 * 10^40 lies above the largest float, about 3.4
    // * 10^38.
    EXPECT_EQ(Vantrel::UnpackVec3ToFloat({25, 0, 156}), std::numeric_limits<float>::infinity());
}

TEST(HeightEncoding, NonFiniteInputsGiveNonFiniteChannels)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (float value : {inf, -inf}) {
        const osg::Vec3f p3 = Vantrel::PackFloatToVec3(value);
        // NaN compares unequal even to itself, so the channels have to be tested with isnan. Both
        // infinities give the same channels, so the sign is lost.
        EXPECT_TRUE(std::isnan(p3.x()) && std::isnan(p3.y())) << value;
        EXPECT_EQ(p3.z(), inf) << value;
        const osg::Vec4f p4 = Vantrel::PackFloatToVec4(value);
        EXPECT_TRUE(std::isnan(p4.x()) && std::isnan(p4.y()) && std::isnan(p4.z())) << value;
        EXPECT_EQ(p4.w(), inf) << value;
    }
    const osg::Vec4f nan4 = Vantrel::PackFloatToVec4(std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isnan(nan4[i])) << i;
    }
}

// Every decoded value lies on the zero side of the input, about one mantissa step away at most, and
// the mantissa bytes stay in range; swept over many decades including exact powers of ten.
TEST(HeightEncoding, RoundTripTruncatesTowardZeroWithinOneStep)
{
    // The sweep runs from 1e-38 to 1e37 in magnitude. Zero is not in it, so the sign check at the
    // end always has a sign to find.
    for (int decade = -37; decade <= 37; ++decade) {
        const double power = std::pow(10.0, decade);
        for (double factor : {0.1, 0.1234567, 0.25, 0.5, 0.999999, 1.0}) {
            for (float sign : {1.0f, -1.0f}) {
                const float value = sign * static_cast<float>(factor * power);
                const osg::Vec3f p3 = Vantrel::PackFloatToVec3(value);
                // 25 is the whole part of 0.1 * 256; a smaller first digit would mean the mantissa
                // had dropped below 0.1.
                ASSERT_GE(p3.x(), 25.0f) << value;
                ASSERT_LE(p3.x(), 255.0f) << value;
                ASSERT_LE(p3.y(), 255.0f) << value;
                // Halving and rounding down removes the sign bit, then 38 is taken off to recover
                // the power of ten.
                const double e = std::floor(p3.z() / 2) - 38;
                // One unit of the second digit. For 123.456 the exponent is 3 and the step 1000 /
                // 65536, about 0.0153; the decoded 123.4436 is 0.0124 too low, which is inside it.
                const double step = std::pow(10.0, e) / 65536.0;
                const float decoded = Vantrel::UnpackVec3ToFloat(p3);
                EXPECT_LE(std::fabs(decoded), std::fabs(value) * (1 + 1e-6)) << value;
                // one mantissa step, plus the rounding of the decoded value to 32 bits
                EXPECT_NEAR(decoded, value, step + std::fabs(value) * 1.2e-7) << value;
                EXPECT_EQ(std::signbit(decoded), std::signbit(value)) << value;
            }
        }
    }
}

TEST(HeightProgram, HoldsAVertexAndAFragmentShader)
{
    osg::ref_ptr<osg::Program> program = Vantrel::GetHeightProgram();
    ASSERT_TRUE(program.valid());
    ASSERT_EQ(program->getNumShaders(), 2u);
    // The shaders are found by type, so the order in which they were added to the program does not
    // matter.
    const osg::Shader* vertex = nullptr;
    const osg::Shader* fragment = nullptr;
    for (unsigned i = 0; i < program->getNumShaders(); ++i) {
        const osg::Shader* shader = program->getShader(i);
        if (shader->getType() == osg::Shader::VERTEX) vertex = shader;
        if (shader->getType() == osg::Shader::FRAGMENT) fragment = shader;
    }
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(fragment, nullptr);

    const std::string vertexSource = vertex->getShaderSource();
    // The varying must have the same name and type in both stages, since that is how the height
    // gets from one to the other.
    EXPECT_NE(vertexSource.find("varying float height"), std::string::npos);
    EXPECT_NE(vertexSource.find("gl_Vertex.z"), std::string::npos);
    EXPECT_NE(vertexSource.find("ftransform()"), std::string::npos);

    const std::string fragmentSource = fragment->getShaderSource();
    EXPECT_NE(fragmentSource.find("varying float height"), std::string::npos);
    // GLSL has no base-10 logarithm, so the exponent has to be derived from another base.
    EXPECT_NE(fragmentSource.find("log2"), std::string::npos);
    EXPECT_NE(fragmentSource.find("255.0"), std::string::npos);
    EXPECT_NE(fragmentSource.find("gl_FragColor"), std::string::npos);
    // no texture reads and no uniforms: the encoding depends on the height alone
    EXPECT_EQ(fragmentSource.find("texture"), std::string::npos);
    EXPECT_EQ(fragmentSource.find("uniform"), std::string::npos);
    for (const std::string& source : {vertexSource, fragmentSource}) {
        // Searching backwards from position 0 can match only at the start, where GLSL needs the
        // version line ahead of any other code.
        EXPECT_EQ(source.rfind("#version 120", 0), 0u);
    }
}

TEST(HeightProgram, EveryCallBuildsANewProgram)
{
    // Both programs stay referenced until the end, so different addresses prove two objects and
    // not memory used again.
    osg::ref_ptr<osg::Program> first = Vantrel::GetHeightProgram();
    osg::ref_ptr<osg::Program> second = Vantrel::GetHeightProgram();
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(first->getShader(0), second->getShader(0));
}

}  // namespace
