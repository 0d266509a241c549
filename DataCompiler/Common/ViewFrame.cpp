/*
 * Turns a requested view into three unit axes at right angles to each other and moves points,
 * boxes and image grids between world and view coordinates with them. A caller checks the view
 * with IsAllowedView first, because MakeViewFrame takes the tilt as it comes; the resulting frame
 * is then passed to the projection functions, which keep no state. The name functions share one
 * table, so writing and parsing a direction agree.
 */
#include "DataCompiler/Common/ViewFrame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace DataCompiler {

namespace {

constexpr double kPi = 3.14159265358979323846;

osg::Vec2d AlongOf(EViewDirection direction)
{
    switch (direction) {
    case EViewDirection::East:
        return {1.0, 0.0};
    case EViewDirection::South:
        return {0.0, -1.0};
    case EViewDirection::West:
        return {-1.0, 0.0};
    case EViewDirection::North:
    case EViewDirection::Vertical:
        break;
    }
    return {0.0, 1.0};
}

struct DirectionName {
    EViewDirection direction;
    const char* name;
};

constexpr DirectionName kDirectionNames[] = {
    {EViewDirection::Vertical, "vertical"}, {EViewDirection::North, "north"}, {EViewDirection::East, "east"},
    {EViewDirection::South, "south"},       {EViewDirection::West, "west"},
};

}  // namespace

ViewFrame MakeViewFrame(const SOrthophotoView& view)
{
    ViewFrame frame;
    frame.direction = view.direction;
    if (view.direction == EViewDirection::Vertical) {
        // The default axes stay, and tilt stays 0, so PointOnPlane gives back (u, v) whatever the
        // height.
        return frame;
    }
    frame.tilt = view.tiltDegrees * kPi / 180.0;
    frame.along = AlongOf(view.direction);
    const double c = std::cos(frame.tilt);
    const double s = std::sin(frame.tilt);
    frame.up = osg::Vec3d(c * frame.along.x(), c * frame.along.y(), s);
    frame.towardsCamera = osg::Vec3d(-s * frame.along.x(), -s * frame.along.y(), c);
    frame.right = osg::Vec3d(frame.along.y(), -frame.along.x(), 0.0);
    return frame;
}

bool IsOblique(const ViewFrame& frame)
{
    return frame.direction != EViewDirection::Vertical;
}

bool IsAllowedView(const SOrthophotoView& view)
{
    if (view.direction == EViewDirection::Vertical) {
        return true;
    }
    // Written so that NaN fails too.
    return view.tiltDegrees >= kSmallestTiltDegrees && view.tiltDegrees <= kLargestTiltDegrees &&
           (!view.hasReferenceHeight || std::isfinite(view.referenceHeight));
}

const char* ViewDirectionName(EViewDirection direction)
{
    for (const DirectionName& entry : kDirectionNames) {
        if (entry.direction == direction) {
            return entry.name;
        }
    }
    return "vertical";
}

bool ParseViewDirection(const char* name, EViewDirection& direction)
{
    // The match is exact and case-sensitive, so "North" fails; on failure `direction` keeps its
    // old value. `name` must not be null.
    for (const DirectionName& entry : kDirectionNames) {
        if (std::strcmp(entry.name, name) == 0) {
            direction = entry.direction;
            return true;
        }
    }
    return false;
}

osg::Vec3d ToViewCoordinates(const ViewFrame& frame, const osg::Vec3d& world)
{
    return {world * frame.right, world * frame.up, world * frame.towardsCamera};
}

osg::Vec3d ToWorldCoordinates(const ViewFrame& frame, const osg::Vec3d& view)
{
    // The axes are orthonormal, so this weighted sum exactly undoes the dot products of
    // ToViewCoordinates, up to rounding.
    return frame.right * view.x() + frame.up * view.y() + frame.towardsCamera * view.z();
}

osg::BoundingBox ProjectBox(const ViewFrame& frame, const osg::BoundingBox& world)
{
    osg::BoundingBox projected;
    if (!world.valid()) {
        return projected;
    }
    // A linear map takes its extremes over a box at the corners, so these eight points bound
    // everything inside it. The sums run in double and are narrowed to float only at the end.
    for (unsigned int corner = 0; corner < 8; ++corner) {
        const osg::Vec3d point(world.corner(corner));
        projected.expandBy(osg::Vec3f(ToViewCoordinates(frame, point)));
    }
    return projected;
}

osg::Vec2d PointOnPlane(const ViewFrame& frame, double u, double v, double z)
{
    // Solves v = d cos t + z sin t for d: at 45 degrees, v = 10 and z = 2 give about 12.14. The
    // division needs a tilt short of 90 degrees, which the allowed range ensures.
    const double distanceAlong = (v - z * std::sin(frame.tilt)) / std::cos(frame.tilt);
    const osg::Vec2d across(frame.right.x(), frame.right.y());
    return across * u + frame.along * distanceAlong;
}

PlaneGeoTransform ImageOnPlane(const ViewFrame& frame, double left, double top, double resolution,
                               double planeHeight)
{
    const osg::Vec2d origin = PointOnPlane(frame, left, top, planeHeight);
    // One column is `resolution` along `right`; one row, going down in v, is resolution / cos t
    // back along `along`.
    const double rowLength = resolution / std::cos(frame.tilt);
    // East view, tilt 60 degrees, resolution 0.5: a column moves (0, -0.5) on the ground and a row
    // (-1, 0).
    PlaneGeoTransform transform;
    transform.originX = origin.x();
    transform.originY = origin.y();
    transform.columnX = frame.right.x() * resolution;
    transform.columnY = frame.right.y() * resolution;
    transform.rowX = -frame.along.x() * rowLength;
    transform.rowY = -frame.along.y() * rowLength;
    return transform;
}

}  // namespace DataCompiler
