/*
 * Checks the bounding box helpers and the image fill against small scenes and images built in
 * memory. Boxes computed from a node graph must include transforms and hidden children, and the
 * ground area and the outline geometry are then tested from boxes given directly. Results are
 * compared exactly, without tolerances, because the inputs are chosen so that the expected floats
 * are known to the bit. Each test builds its own objects, so the tests may run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PrimitiveSet>
#include <osg/Switch>
#include <ostream>

#include "Scene/Bounds.h"
#include "support/TestSupport.h"

namespace {

// Copying the bytes is the well-defined way to read a float's bit pattern; a pointer cast would
// break the aliasing rules.
std::uint32_t Bits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(ComputeBoundingBox, NullNodeGivesTheEmptyBoxExactly)
{
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(nullptr);
    for (int i = 0; i < 3; ++i) {
        // These are the bits of FLT_MAX and -FLT_MAX. The empty box is inverted, minimum above
        // maximum, so the first point it is expanded by replaces both bounds.
        EXPECT_EQ(Bits(box._min[i]), 0x7F7FFFFFu) << i;
        EXPECT_EQ(Bits(box._max[i]), 0xFF7FFFFFu) << i;
    }
    // A group with no drawables contributes no points, so it has to end with the same inverted box
    // as a null node.
    const osg::BoundingBox ofEmptyGroup = Vantrel::ComputeBoundingBox(new osg::Group);
    EXPECT_EQ(ofEmptyGroup._min, box._min);
    EXPECT_EQ(ofEmptyGroup._max, box._max);
}

TEST(ComputeBoundingBox, AppliesTransformsBelowTheNode)
{
    // The matrix belongs to a child of the measured root. It moves x from 1..4 to 11..14 and
    // leaves y and z as they are.
    osg::ref_ptr<osg::MatrixTransform> shift = new osg::MatrixTransform(osg::Matrix::translate(10, 0, 0));
    shift->addChild(TestSupport::TriangleGeode({1, 2, 3}, {4, 5, 6}).get());
    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->addChild(shift.get());
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(root);
    EXPECT_EQ(box._min, osg::Vec3f(11, 2, 3));
    EXPECT_EQ(box._max, osg::Vec3f(14, 5, 6));
}

TEST(ComputeBoundingBox, VisitsChildrenASwitchHides)
{
    osg::ref_ptr<osg::Switch> toggle = new osg::Switch;
    toggle->addChild(TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}).get(), true);
    // This child is switched off but reaches furthest. A traversal of active children only would
    // stop at (1, 1, 1).
    toggle->addChild(TestSupport::TriangleGeode({5, 5, 5}, {7, 7, 7}).get(), false);
    const osg::BoundingBox box = Vantrel::ComputeBoundingBox(toggle);
    EXPECT_EQ(box._max, osg::Vec3f(7, 7, 7));
}

// An area of -1.0 stands for a box that is refused; a real area cannot be negative, so the two
// never mix.
struct AreaCase {
    osg::BoundingBox box;
    double area;
};

// GoogleTest finds this overload through the type's namespace and uses it to show the corners of a
// failing case in place of raw bytes.
void PrintTo(const AreaCase& c, std::ostream* os)
{
    *os << c.box._min.x() << "_" << c.box._min.y() << "_" << c.box._min.z() << "_" << c.box._max.x() << "_"
        << c.box._max.y() << "_" << c.box._max.z();
}

class AreaXy : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AreaXy, MeasuresTheGroundProjection)
{
    EXPECT_EQ(Vantrel::ComputeBoundingBoxAreaXy(GetParam().box), GetParam().area);
}

// Ordered comparisons with NaN are false, so a test for max < min alone would let such a box
// through. The rows put it in a minimum and in a maximum.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// In the first row the area is 2 * 3 = 6. Height decides only whether the box is valid: it may be
// zero, but not negative.
INSTANTIATE_TEST_SUITE_P(
    Boxes, AreaXy,
    ::testing::Values(AreaCase{osg::BoundingBox(0, 0, 5, 2, 3, 5), 6.0},      // flat is valid
                      AreaCase{osg::BoundingBox(0, 0, 5, 2, 3, 4), -1.0},     // max z < min z
                      AreaCase{osg::BoundingBox(), -1.0},                     // empty
                      AreaCase{osg::BoundingBox(kNaN, 0, 0, 2, 3, 4), -1.0},  // NaN bound
                      AreaCase{osg::BoundingBox(0, 0, 0, 2, 3, kNaN), -1.0},
                      // differences and product in 32-bit float: 0.1f * 0.3f widened
                      AreaCase{osg::BoundingBox(0, 0, 0, 0.3f, 0.1f, 0), static_cast<double>(0.1f * 0.3f)}));

TEST(CreateGeometryBoundingBox, PlacesCornersScaledAboutTheCentre)
{
    const osg::BoundingBox box(0, 0, 0, 2, 4, 6);
    const osg::Vec4f red(1, 0, 0, 1);
    osg::ref_ptr<osg::Geometry> unit = Vantrel::CreateGeometryBoundingBox(box, 1.0, red);
    const auto* vertices = dynamic_cast<const osg::Vec3Array*>(unit->getVertexArray());
    // The cast yields null for a missing array as well as for one of another type, and the test
    // must stop before using it.
    ASSERT_NE(vertices, nullptr);
    ASSERT_EQ(vertices->size(), 8u);
    // Corners 0 to 3 go round the face at minimum x, and corner i + 4 is corner i moved to maximum
    // x. The strip indices in the next test rely on this numbering.
    const osg::Vec3f expected[8] = {{0, 4, 6}, {0, 4, 0}, {0, 0, 0}, {0, 0, 6},
                                    {2, 4, 6}, {2, 4, 0}, {2, 0, 0}, {2, 0, 6}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ((*vertices)[i], expected[i]) << "corner " << i;
    }

    osg::ref_ptr<osg::Geometry> doubled = Vantrel::CreateGeometryBoundingBox(box, 2.0, red);
    const auto* scaled = dynamic_cast<const osg::Vec3Array*>(doubled->getVertexArray());
    ASSERT_NE(scaled, nullptr);
    // The centre is (1, 2, 3) and the half sizes 1, 2, 3 double to 2, 4, 6. Corner 0 is therefore
    // (1 - 2, 2 + 4, 3 + 6) and corner 6 is (1 + 2, 2 - 4, 3 - 6).
    EXPECT_EQ((*scaled)[0], osg::Vec3f(-1, 6, 9));
    EXPECT_EQ((*scaled)[6], osg::Vec3f(3, -2, -3));
}

TEST(CreateGeometryBoundingBox, DrawsSixStripsInOnePerVertexColour)
{
    const osg::Vec4f color(0.25f, 0.5f, 0.75f, 1.0f);
    osg::ref_ptr<osg::Geometry> geometry =
        Vantrel::CreateGeometryBoundingBox(osg::BoundingBox(0, 0, 0, 1, 1, 1), 1.0, color);
    EXPECT_EQ(geometry->referenceCount(), 1);  // held only by the test's ref_ptr

    const auto* colors = dynamic_cast<const osg::Vec4Array*>(geometry->getColorArray());
    ASSERT_NE(colors, nullptr);
    ASSERT_EQ(colors->size(), 8u);
    for (const osg::Vec4f& c : *colors) {
        EXPECT_EQ(c, color);
    }
    EXPECT_EQ(colors->getBinding(), osg::Array::BIND_PER_VERTEX);

    // Each strip follows three sides of one face, and its open side is drawn by a neighbour: 4, 5,
    // 1, 0 leaves out 0-4, which 3, 7, 4, 0 supplies. The 18 segments together cover all 12 edges
    // of the box.
    const unsigned strips[6][4] = {{4, 5, 1, 0}, {2, 6, 7, 3}, {2, 3, 0, 1},
                                   {7, 6, 5, 4}, {3, 7, 4, 0}, {6, 2, 1, 5}};
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 6u);
    for (unsigned i = 0; i < 6; ++i) {
        const auto* elements = dynamic_cast<const osg::DrawElementsUInt*>(geometry->getPrimitiveSet(i));
        ASSERT_NE(elements, nullptr) << i;
        EXPECT_EQ(elements->getMode(), static_cast<GLenum>(GL_LINE_STRIP));
        ASSERT_EQ(elements->size(), 4u) << i;
        for (unsigned j = 0; j < 4; ++j) {
            EXPECT_EQ((*elements)[j], strips[i][j]) << i << "," << j;
        }
    }
    // The geometry carries no render state of its own, so it takes on whatever the nodes above it
    // set.
    EXPECT_EQ(geometry->getStateSet(), nullptr);
    EXPECT_EQ(geometry->getNormalArray(), nullptr);
}

TEST(FillImageDefaultColor, FillsRgbaAndRgbWithTransparentMidGrey)
{
    struct Format {
        GLenum pixelFormat;
        unsigned channels;
    };
    for (const Format& format : {Format{GL_RGBA, 4}, Format{GL_RGB, 3}}) {
        osg::ref_ptr<osg::Image> image = new osg::Image;
        image->allocateImage(5, 3, 1, format.pixelFormat, GL_UNSIGNED_BYTE);
        // New pixel memory has no defined content, so a known value other than 127 and 0 makes any
        // byte the fill skips show up.
        std::memset(image->data(), 9, image->getTotalSizeInBytes());
        Vantrel::FillImageDefaultColor(image);
        for (int t = 0; t < 3; ++t) {
            for (int s = 0; s < 5; ++s) {
                const unsigned char* pixel = image->data(s, t);
                EXPECT_EQ(pixel[0], 127);
                EXPECT_EQ(pixel[1], 127);
                EXPECT_EQ(pixel[2], 127);
                // An RGB pixel has no fourth byte: index 3 would be the next pixel's red or, at
                // the last pixel, lie past the 45 bytes of the image.
                if (format.channels == 4) {
                    EXPECT_EQ(pixel[3], 0);
                }
            }
        }
    }
}

TEST(FillImageDefaultColor, WritesOnlyTheFirstSlice)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE);
    std::memset(image->data(), 9, image->getTotalSizeInBytes());
    Vantrel::FillImageDefaultColor(image);
    // Both reads take the last pixel of a slice, so the fill must reach the end of the first slice
    // and leave the second at 9.
    EXPECT_EQ(*image->data(1, 1, 0), 127);
    EXPECT_EQ(*image->data(1, 1, 1), 9);
}

TEST(FillImageDefaultColor, EmptyReferenceOrImageWithoutPixelsIsLeftAlone)
{
    osg::ref_ptr<osg::Image> none;
    Vantrel::FillImageDefaultColor(none);
    EXPECT_FALSE(none.valid());
    osg::ref_ptr<osg::Image> unallocated = new osg::Image;
    // The fill must not allocate pixels by itself, so the data pointer stays null.
    Vantrel::FillImageDefaultColor(unallocated);
    EXPECT_EQ(unallocated->data(), nullptr);
}

}  // namespace
