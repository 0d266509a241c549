/*
 * Renders small one-colour rectangles through RenderToTexture and checks the returned image down
 * to the exact pixel edges. The parameterised test covers the image's format, its metadata and the
 * placement of a square for RGB and RGBA; the plain tests cover the view extent and row order, a
 * null node, and what happens to the caller's node. They share one camera on the z axis looking
 * down at the origin, so expected pixel ranges follow directly from extent divided by image size.
 * The fixture skips them all when no rendering context can be had.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <osg/Group>

#include "Render/RenderToTexture.h"
#include "Render/RendererTesting.h"
#include "RenderFixtures.h"
#include "support/TestSupport.h"

using RenderFixtures::CountMismatches;
using RenderFixtures::PixelAt;
using RenderFixtures::Rgba;
using RenderFixtures::TexturedRectangle;
using RenderFixtures::ToBytes;

namespace {

const osg::Vec3d kEye{0.0, 0.0, 10.0};
const osg::Vec3d kCenter{0.0, 0.0, 0.0};
const osg::Vec3d kUp{0.0, 1.0, 0.0};
// Channels chosen so no two are alike and the clear colour differs from the texture in each.
const Rgba kSquareColour{200, 40, 90, 180};
// Reads back as bytes 64, 128, 191, 0, through ToBytes.
const osg::Vec4f kClearColour{0.25f, 0.5f, 0.75f, 0.0f};

class RenderToTextureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
    }
};

// One format and what the image must report for it; the flag alone is passed to the renderer, the
// other two fields are only compared.
struct FormatCase {
    bool rgba;
    unsigned int channels;
    const char* fileName;
};

void PrintTo(const FormatCase& format, std::ostream* out)
{
    *out << (format.rgba ? "RGBA" : "RGB");
}

// WithParamInterface adds just the parameter: the fixture already derives from Test, and
// TestWithParam would bring in a second Test base. The skip in SetUp is inherited.
class RenderToTextureFormatTest : public RenderToTextureTest,
                                  public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RenderToTextureFormatTest, UnitSquareFillsTheMiddleFiftyPixels)
{
    const FormatCase& format = GetParam();
    osg::ref_ptr<osg::Geode> square = TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour);
    // 2 units over 100 pixels make 0.02 per pixel, so the edge at -0.5 falls at (-0.5 + 1) / 0.02
    // = 25 and the one at 0.5 at 75, leaving 25 to 74 covered.
    osg::ref_ptr<osg::Image> image =
        Vantrel::RenderToTexture(kEye, kCenter, kUp, {2.0f, 2.0f}, square, format.rgba, 100, 100, kClearColour);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), 100);
    ASSERT_EQ(image->t(), 100);
    EXPECT_EQ(osg::Image::computeNumComponents(image->getPixelFormat()), format.channels);
    EXPECT_EQ(image->getDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    EXPECT_EQ(image->getFileName(), format.fileName);
    // With this hint OSG writes the image to a file of its own when a scene that uses it is saved,
    // which is where the file name above matters.
    EXPECT_EQ(image->getWriteHint(), osg::Image::EXTERNAL_FILE);
    EXPECT_EQ(image->getOrigin(), osg::Image::BOTTOM_LEFT);

    // Without alpha the pixels read as opaque; with it, the texture's alpha and the clear alpha.
    Rgba inside = kSquareColour;
    Rgba outside = ToBytes(kClearColour);
    if (!format.rgba) {
        inside.a = outside.a = 255;
    }
    // Two opposite corners of the square, then one pixel just left of it and one just above. These
    // print the colours when they fail, whereas the count below gives only a number.
    EXPECT_EQ(PixelAt(*image, 25, 25), inside);
    EXPECT_EQ(PixelAt(*image, 74, 74), inside);
    EXPECT_EQ(PixelAt(*image, 24, 50), outside);
    EXPECT_EQ(PixelAt(*image, 50, 75), outside);
    EXPECT_EQ(CountMismatches(*image, 25, 25, 74, 74, inside, outside), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderToTextureFormatTest,
                         ::testing::Values(FormatCase{false, 3, "Vantrel_RenderToTexture.jpg"},
                                           FormatCase{true, 4, "Vantrel_RenderToTexture.png"}),
                         [](const ::testing::TestParamInfo<FormatCase>& param) {
                             return std::string(param.param.rgba ? "Rgba" : "Rgb");
                         });

TEST_F(RenderToTextureTest, ViewExtentIsCentredOnTheAxisAndRowsRunBottomUp)
{
    // Extent (200, 100) at one unit per pixel: the view runs from x -100 to 100 and y -50 to 50,
    // so a rectangle in the upper right quarter lands in the last 50 columns and the upper rows.
    osg::ref_ptr<osg::Geode> corner = TexturedRectangle(50.0f, 0.0f, 100.0f, 50.0f, 0.0f, kSquareColour);
    osg::ref_ptr<osg::Image> image =
        Vantrel::RenderToTexture(kEye, kCenter, kUp, {200.0f, 100.0f}, corner, true, 200, 100, kClearColour);
    ASSERT_TRUE(image.valid());
    ASSERT_EQ(image->s(), 200);
    ASSERT_EQ(image->t(), 100);
    // The corner at (50, 0) maps to column 50 + 100 = 150 and row 0 + 50 = 50. An image stored
    // top-down would show the rectangle in rows 0 to 49 instead.
    EXPECT_EQ(CountMismatches(*image, 150, 50, 199, 99, kSquareColour, ToBytes(kClearColour)), 0);
}

TEST_F(RenderToTextureTest, NullNodeGivesNothingAndLeavesTheRendererAlone)
{
    osg::ref_ptr<osg::Geode> square = TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour);
    // A successful render first, so that there is a live context to compare with after the null
    // call.
    ASSERT_TRUE(Vantrel::RenderToTexture(kEye, kCenter, kUp, {2.0f, 2.0f}, square, true, 100, 100, kClearColour)
                    .valid());
    osg::GraphicsContext* context = Vantrel::Testing::RenderingContext();
    const int kind = Vantrel::Testing::ContextKind();

    EXPECT_FALSE(Vantrel::RenderToTexture(kEye, kCenter, kUp, {2.0f, 2.0f}, nullptr, true, 100, 100, kClearColour)
                     .valid());
    EXPECT_EQ(Vantrel::Testing::RenderingContext(), context);
    EXPECT_EQ(Vantrel::Testing::ContextKind(), kind);
    // Without this, two zeros would satisfy the comparison above although no context had ever come
    // up.
    EXPECT_NE(kind, 0);
}

TEST_F(RenderToTextureTest, CallersNodeKeepsItsParentsAndState)
{
    osg::ref_ptr<osg::Geode> square = TexturedRectangle(-0.5f, -0.5f, 0.5f, 0.5f, 0.0f, kSquareColour);
    osg::ref_ptr<osg::Group> parent = new osg::Group;
    parent->addChild(square.get());
    osg::StateSet* state = square->getOrCreateStateSet();
    // Taken after the group and the state set are in place, so it includes the parent's reference.
    // References added during the render must be gone again by the time it returns.
    const int referencesBefore = square->referenceCount();

    osg::ref_ptr<osg::Image> image =
        Vantrel::RenderToTexture(kEye, kCenter, kUp, {2.0f, 2.0f}, square, true, 100, 100, kClearColour);
    ASSERT_TRUE(image.valid());
    // Asserted, not just expected, because getParent(0) on the next line needs a parent to exist.
    ASSERT_EQ(square->getNumParents(), 1u);
    EXPECT_EQ(square->getParent(0), parent.get());
    EXPECT_EQ(square->getStateSet(), state);
    EXPECT_EQ(square->referenceCount(), referencesBefore);
    // Shows that the node was really drawn, since a render that ignored it would also leave it
    // untouched.
    EXPECT_EQ(PixelAt(*image, 50, 50), kSquareColour);
}

}  // namespace
