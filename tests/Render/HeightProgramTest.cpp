/*
 * Renders a tilted plane through the height program and checks, pixel by pixel, that the colours
 * decode back to the plane's height. Each case builds its plane with TiltedPlane, attaches the
 * program to the geode, renders it from above and passes the covered pixels to UnpackVec3ToFloat.
 * The expected height comes from the pixel's position alone, so the image side, the view side and
 * the covered range must change together. Pixels outside the plane must still hold the clear
 * colour.
 */
#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <osg/Geode>
#include <osg/Geometry>

#include "Render/RenderToTexture.h"
#include "RenderFixtures.h"
#include "Scene/HeightEncoding.h"
#include "support/TestSupport.h"

using RenderFixtures::PixelAt;
using RenderFixtures::Rgba;

namespace {

// The tile renders' clear colour: mid grey, transparent.
const osg::Vec4f kClearColour{128.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 0.0f};
const Rgba kClearBytes{128, 128, 128, 0};

// 120 pixels over a view 1.2 wide: the plane from -0.5 to 0.5 covers pixels 10 to 109.
constexpr int kImageSide = 120;
constexpr float kViewSide = 1.2f;
constexpr int kFirstCovered = 10;
constexpr int kLastCovered = 109;
// 1.2 / 120. The plane's edge at -0.5 lies 0.1 inside the view's edge at -0.6, which is 10 of
// these pixels.
constexpr double kPixelSize = 0.01;

// A plane over -0.5..0.5 on x and y whose height runs linearly along x from heightLeft to heightRight.
osg::ref_ptr<osg::Geode> TiltedPlane(float heightLeft, float heightRight)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({-0.5f, -0.5f, heightLeft});
    vertices->push_back({0.5f, -0.5f, heightRight});
    vertices->push_back({0.5f, 0.5f, heightRight});
    vertices->push_back({-0.5f, 0.5f, heightLeft});
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

// One step of the three-channel mantissa for values of this magnitude: 10^e / 65536.
double MantissaStep(double magnitude)
{
    // log10(0) is minus infinity, so zero is answered before the logarithm; a flat zero plane
    // therefore gets no tolerance at all and must decode to exactly 0.
    if (magnitude == 0.0) {
        return 0.0;
    }
    // The number of digits before the decimal point: 123 gives floor(2.09) + 1 = 3 and a step of
    // 1000 / 65536, about 0.015, while 0.5 gives 0 and a step of 1 / 65536.
    const double e = std::floor(std::log10(magnitude)) + 1.0;
    return std::pow(10.0, e) / 65536.0;
}

struct PlaneCase {
    const char* name;
    float heightLeft;
    float heightRight;
};

void PrintTo(const PlaneCase& plane, std::ostream* out)
{
    *out << plane.name;
}

class HeightProgramTest : public ::testing::TestWithParam<PlaneCase> {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

TEST_P(HeightProgramTest, CoveredPixelsDecodeToTheSurfaceHeight)
{
    const PlaneCase& plane = GetParam();
    osg::ref_ptr<osg::Geode> tile = TiltedPlane(plane.heightLeft, plane.heightRight);
    tile->getOrCreateStateSet()->setAttributeAndModes(Vantrel::GetHeightProgram().get(), osg::StateAttribute::ON);
    // Far above the highest point: the camera fits near and far to the scene, not to 1..1000.
    osg::ref_ptr<osg::Image> image =
        Vantrel::RenderToTexture({0.0, 0.0, 5000.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {kViewSide, kViewSide},
                                 tile, true, kImageSide, kImageSide, kClearColour);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), kImageSide);
    ASSERT_EQ(image->t(), kImageSide);

    const double slope = static_cast<double>(plane.heightRight - plane.heightLeft);
    // The absolute value keeps the tolerance positive for a plane that falls along x as well.
    const double heightPerPixel = std::fabs(slope) * kPixelSize;
    int wrongHeights = 0;
    int wrongClear = 0;
    double worstError = 0.0;
    for (int y = 0; y < kImageSide; ++y) {
        for (int x = 0; x < kImageSide; ++x) {
            const Rgba pixel = PixelAt(*image, x, y);
            const bool covered = x >= kFirstCovered && x <= kLastCovered && y >= kFirstCovered && y <= kLastCovered;
            if (!covered) {
                wrongClear += pixel == kClearBytes ? 0 : 1;
                continue;
            }
            // Pixels are sampled at their centres: x = 10 gives -0.6 + 10.5 * 0.01 = -0.495, so on
            // the plane from 100 to 1000 the expected height is 100 + 900 * 0.005 = 104.5.
            const double centre = -0.5 * kViewSide + (x + 0.5) * kPixelSize;
            const double expected = plane.heightLeft + slope * (centre + 0.5);
            // The decoder gets the channels as whole byte values from 0 to 255, not scaled to
            // 0..1. Alpha takes no part in the decoding and is checked separately below.
            const float decoded = Vantrel::UnpackVec3ToFloat(
                osg::Vec3f(static_cast<float>(pixel.r), static_cast<float>(pixel.g), static_cast<float>(pixel.b)));
            // Truncation of the mantissa plus the height change across one pixel.
            const double tolerance = MantissaStep(std::fabs(expected) + heightPerPixel) + heightPerPixel;
            const double error = std::fabs(static_cast<double>(decoded) - expected);
            // Written as a negated <= so that a decoded NaN, which fails every comparison, counts
            // as wrong.
            if (pixel.a != 255 || !(error <= tolerance)) {
                ++wrongHeights;
            }
            worstError = std::fmax(worstError, error);
        }
    }
    EXPECT_EQ(wrongHeights, 0) << "worst error " << worstError;
    EXPECT_EQ(wrongClear, 0);
}

INSTANTIATE_TEST_SUITE_P(Planes, HeightProgramTest,
                         ::testing::Values(PlaneCase{"HundredsToThousand", 100.0f, 1000.0f},
                                           PlaneCase{"NearlyFlatHundreds", 123.0f, 123.5f},
                                           PlaneCase{"NearlyFlatBelowThousand", 999.0f, 999.9f},
                                           PlaneCase{"Negative", -40.0f, -10.0f},
                                           PlaneCase{"NegativeHundreds", -1000.0f, -100.0f},
                                           PlaneCase{"AcrossZero", -5.0f, 5.0f},
                                           PlaneCase{"SmallFractions", 0.01f, 0.02f},
                                           PlaneCase{"FlatZero", 0.0f, 0.0f}),
                         [](const ::testing::TestParamInfo<PlaneCase>& param) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

}  // namespace
