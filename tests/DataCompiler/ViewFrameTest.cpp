/*
 * Checks the geometry that links world points, tilted view coordinates and positions on a
 * horizontal plane, for four compass directions and the vertical view. Each geometric test builds
 * a frame from a direction and a tilt, projects points into it, then compares the result with
 * hand-worked values or with a second route through the same functions. The last test needs no
 * frame and checks which tilts a view may have. The tests share only constants and a small helper,
 * so they can run in any order.
 */
#include "DataCompiler/Common/ViewFrame.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using DataCompiler::EViewDirection;

constexpr double kPi = 3.14159265358979323846;

// Tilt goes in as degrees, while the expected values below use std::cos and std::tan and so
// convert to radians themselves.
DataCompiler::ViewFrame Frame(EViewDirection direction, double tiltDegrees)
{
    DataCompiler::SOrthophotoView view;
    view.direction = direction;
    view.tiltDegrees = tiltDegrees;
    return DataCompiler::MakeViewFrame(view);
}

// Each direction at tilt t: where (x, y, z) lands in (u, v), worked out by hand from the view's
// turn of the north view (u = x, v = y cos t + z sin t).
TEST(ViewFrameTest, EachDirectionIsTheNorthViewTurned)
{
    const double t = 30.0 * kPi / 180.0;
    const osg::Vec3d p(3.0, 5.0, 7.0);
    struct Case {
        EViewDirection direction;
        double u;
        double v;
    };
    // East, for example, looks along +x with -y to its right, so (3, 5, 7) gives u = -5 and v = 3
    // cos t + 7 sin t. The vertical row has no t in it: the 30 degrees passed for it must have no
    // effect.
    const Case cases[] = {
        {EViewDirection::North, 3.0, 5.0 * std::cos(t) + 7.0 * std::sin(t)},
        {EViewDirection::East, -5.0, 3.0 * std::cos(t) + 7.0 * std::sin(t)},
        {EViewDirection::South, -3.0, -5.0 * std::cos(t) + 7.0 * std::sin(t)},
        {EViewDirection::West, 5.0, -3.0 * std::cos(t) + 7.0 * std::sin(t)},
        {EViewDirection::Vertical, 3.0, 5.0},
    };
    for (const Case& c : cases) {
        const DataCompiler::ViewFrame frame = Frame(c.direction, 30.0);
        const osg::Vec3d view = DataCompiler::ToViewCoordinates(frame, p);
        EXPECT_NEAR(view.x(), c.u, 1e-12) << DataCompiler::ViewDirectionName(c.direction);
        EXPECT_NEAR(view.y(), c.v, 1e-12) << DataCompiler::ViewDirectionName(c.direction);
        const osg::Vec3d back = DataCompiler::ToWorldCoordinates(frame, view);
        EXPECT_NEAR((back - p).length(), 0.0, 1e-12);
        // Along one image ray, the point nearer the camera is the higher one.
        const osg::Vec3d nearer =
            DataCompiler::ToWorldCoordinates(frame, osg::Vec3d(view.x(), view.y(), view.z() + 1.0));
        EXPECT_GT(nearer.z(), p.z()) << DataCompiler::ViewDirectionName(c.direction);
    }
}

// A point on the plane comes back where it was; a point h above it lands h tan t further along the view.
TEST(ViewFrameTest, PlanePlacesGroundExactlyAndRaisedPointsFurtherAlong)
{
    // The vertical view is left out because height does not move a point in it, so the h tan t
    // shift checked below would not hold.
    for (EViewDirection direction :
         {EViewDirection::North, EViewDirection::East, EViewDirection::South, EViewDirection::West}) {
        const DataCompiler::ViewFrame frame = Frame(direction, 45.0);
        const double plane = 12.0;
        const osg::Vec3d ground(100.0, -40.0, plane);
        const osg::Vec3d onImage = DataCompiler::ToViewCoordinates(frame, ground);
        const osg::Vec2d placed = DataCompiler::PointOnPlane(frame, onImage.x(), onImage.y(), plane);
        EXPECT_NEAR(placed.x(), 100.0, 1e-9);
        EXPECT_NEAR(placed.y(), -40.0, 1e-9);

        const osg::Vec3d roof = ground + osg::Vec3d(0, 0, 8.0);
        const osg::Vec3d roofOnImage = DataCompiler::ToViewCoordinates(frame, roof);
        const osg::Vec2d roofPlaced = DataCompiler::PointOnPlane(frame, roofOnImage.x(), roofOnImage.y(), plane);
        const osg::Vec2d shift = roofPlaced - osg::Vec2d(100.0, -40.0);
        // With a the distance along the view, v = a cos t + z sin t. Solving for a at height 12
        // when the roof is at 20 adds 8 tan t, which is 8 at 45 degrees. The next check requires
        // no sideways shift.
        EXPECT_NEAR(shift * frame.along, 8.0 * std::tan(45.0 * kPi / 180.0), 1e-9);
        EXPECT_NEAR(shift.x() * frame.right.x() + shift.y() * frame.right.y(), 0.0, 1e-9);
    }
}

// The transform's pixel centres meet PointOnPlane; the east view has only rotation terms.
TEST(ViewFrameTest, ImageOnPlaneMatchesPointOnPlaneAtEveryPixel)
{
    const double resolution = 0.5;
    for (EViewDirection direction : {EViewDirection::Vertical, EViewDirection::North, EViewDirection::East,
                                     EViewDirection::South, EViewDirection::West}) {
        const DataCompiler::ViewFrame frame = Frame(direction, 60.0);
        const double left = 10.0;
        const double top = 20.0;
        const DataCompiler::PlaneGeoTransform g = DataCompiler::ImageOnPlane(frame, left, top, resolution, 3.0);
        for (int column : {0, 7}) {
            for (int row : {0, 5}) {
                // Centres lie half a pixel in, and rows count downwards while v grows upwards.
                // Column 7, row 5 gives u = 10 + 7.5 * 0.5 = 13.75 and v = 20 - 5.5 * 0.5 = 17.25.
                const double u = left + (column + 0.5) * resolution;
                const double v = top - (row + 0.5) * resolution;
                const osg::Vec2d expected = DataCompiler::PointOnPlane(frame, u, v, 3.0);
                EXPECT_NEAR(g.originX + (column + 0.5) * g.columnX + (row + 0.5) * g.rowX, expected.x(), 1e-9);
                EXPECT_NEAR(g.originY + (column + 0.5) * g.columnY + (row + 0.5) * g.rowY, expected.y(), 1e-9);
            }
        }
        if (direction == EViewDirection::East) {
            EXPECT_EQ(g.columnX, 0.0);
            EXPECT_NEAR(g.columnY, -resolution, 1e-12);
            // One row down lowers v by 0.5, which on the plane is 0.5 / cos 60° = 1 unit back
            // along x.
            EXPECT_NEAR(g.rowX, -resolution / std::cos(60.0 * kPi / 180.0), 1e-12);
            EXPECT_NEAR(g.rowY, 0.0, 1e-12);
        }
        if (direction == EViewDirection::Vertical) {
            EXPECT_EQ(g.columnX, resolution);
            EXPECT_EQ(g.rowY, -resolution);
            EXPECT_EQ(g.originX, left);
            EXPECT_EQ(g.originY, top);
        }
    }
}

// Both limits, 5 and 70, are themselves allowed. NaN is tried because each ordered comparison with
// it is false, so a check written as "below 5 or above 70" would let it through.
TEST(ViewFrameTest, TiltOutsideItsRangeIsRefused)
{
    DataCompiler::SOrthophotoView view;
    view.direction = EViewDirection::North;
    for (double tilt : {4.99, 70.01, std::nan("")}) {
        view.tiltDegrees = tilt;
        EXPECT_FALSE(DataCompiler::IsAllowedView(view)) << tilt;
    }
    for (double tilt : {5.0, 45.0, 70.0}) {
        view.tiltDegrees = tilt;
        EXPECT_TRUE(DataCompiler::IsAllowedView(view)) << tilt;
    }
}

}  // namespace
