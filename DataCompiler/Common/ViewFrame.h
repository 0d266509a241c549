#pragma once

// The parallel view a map is rendered in. Every view has three axes in world coordinates: image
// columns grow along `right`, image rows grow upwards along `up`, and `towardsCamera` points from
// the scene to the camera. Tiles, blocks and the pixel grid of an oblique map live in view
// coordinates (u, v, w) = (p . right, p . up, p . towardsCamera), so the layout and the stitching
// work on them exactly as on ground x and y; straight down, (u, v, w) is (x, y, z).
//
// Looking towards the horizontal unit vector `along` with a tilt t from straight down:
//   up            = ( cos t * along, sin t)
//   towardsCamera = (-sin t * along, cos t)
//   right         = (along.y, -along.x, 0)
// so a point (x, y, z) of the north view lands at u = x and v = y cos t + z sin t, and the other
// directions are the same turned by 90, 180 and 270 degrees.
#include <osg/BoundingBox>
#include <osg/Vec2d>
#include <osg/Vec3d>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

struct ViewFrame {
    EViewDirection direction = EViewDirection::Vertical;
    double tilt = 0.0;  // radians from straight down
    osg::Vec2d along{0.0, 1.0};
    osg::Vec3d right{1.0, 0.0, 0.0};
    osg::Vec3d up{0.0, 1.0, 0.0};
    osg::Vec3d towardsCamera{0.0, 0.0, 1.0};
};

// Tilts an oblique view may have, in degrees from straight down.
constexpr double kSmallestTiltDegrees = 5.0;
constexpr double kLargestTiltDegrees = 70.0;
constexpr double kDefaultTiltDegrees = 45.0;

// The frame of `view`; a vertical view ignores its tilt.
ViewFrame MakeViewFrame(const SOrthophotoView& view);

bool IsOblique(const ViewFrame& frame);

// True when an oblique view's tilt lies within the allowed range (a vertical view always is).
bool IsAllowedView(const SOrthophotoView& view);

// "vertical", "north", "east", "south", "west": the view's name in the tool, the report and the
// names of its outputs.
const char* ViewDirectionName(EViewDirection direction);
// The direction a name gives; false for any other text.
bool ParseViewDirection(const char* name, EViewDirection& direction);

osg::Vec3d ToViewCoordinates(const ViewFrame& frame, const osg::Vec3d& world);
osg::Vec3d ToWorldCoordinates(const ViewFrame& frame, const osg::Vec3d& view);

// The box in view coordinates that holds the eight corners of a world box; an invalid box stays
// invalid.
osg::BoundingBox ProjectBox(const ViewFrame& frame, const osg::BoundingBox& world);

// The ground point (x, y) that the image point (u, v) shows where it meets the horizontal plane
// at height z: along the view, v = d cos t + z sin t with d the point's distance along `along`.
osg::Vec2d PointOnPlane(const ViewFrame& frame, double u, double v, double z);

// An affine map from pixel (column, row) of an image to ground (x, y), as GDAL's geotransform:
// x = originX + column * columnX + row * rowX, y = originY + column * columnY + row * rowY,
// with (0, 0) the outer corner of the top-left pixel.
struct PlaneGeoTransform {
    double originX = 0.0;
    double columnX = 0.0;
    double rowX = 0.0;
    double originY = 0.0;
    double columnY = 0.0;
    double rowY = 0.0;
};

// Where the pixels of an image whose top-left corner lies at view coordinates (left, top), with
// pixels `resolution` view units square and rows going down in v, fall on the horizontal plane at
// `planeHeight`. Straight down it is the usual north-up transform; in an oblique view a row is
// resolution / cos t long on the ground, and the east and west views have only rotation terms.
PlaneGeoTransform ImageOnPlane(const ViewFrame& frame, double left, double top, double resolution,
                               double planeHeight);

}  // namespace DataCompiler
