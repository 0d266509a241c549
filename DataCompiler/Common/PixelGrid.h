#pragma once

// The global pixel grid of a run: a cell is `resolution` map units square, cell (0, 0) starting
// at the map origin. Tiles and blocks are placed on it the same way: the origin is
// floor(minimum / resolution) and each size ceil(extent / resolution), both worked out in double
// and only then checked against 32-bit ints and the limits of one osg::Image.
#include <osg/BoundingBox>

namespace DataCompiler {

// A tile's rectangle on the global pixel grid (column, row, width, height).
struct TileRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline bool operator==(const TileRect& a, const TileRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A block's pixel frame on the global grid: X0, Y0 (floor of the box's minimum / resolution)
// and Wp, Hp (ceil of its size / resolution).
struct BlockFrame {
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
};

// A box's first cell on the grid, in double: it may not fit an int.
struct GridOrigin {
    double x = 0.0;
    double y = 0.0;
};

// A box's size in cells, in double: it may not fit an int.
struct GridSize {
    double width = 0.0;
    double height = 0.0;
};

// A valid box with finite x and y bounds (z is not looked at).
bool IsFiniteFootprint(const osg::BoundingBox& box);

// A valid box with all six bounds finite.
bool IsFiniteBox(const osg::BoundingBox& box);

// floor(minimum / resolution), the 32-bit float bounds widened to double before the division.
GridOrigin OriginOnGrid(const osg::BoundingBox& box, double resolution);

// ceil((maximum - minimum) / resolution), the difference taken in 32-bit float as the box holds
// its bounds, and widened to double only for the division.
GridSize SizeOnGrid(const osg::BoundingBox& box, double resolution);

// True for a finite value within [INT_MIN, INT_MAX], so that its conversion to int is defined.
bool FitsInt(double value);

bool OriginFitsInt(const GridOrigin& origin);

// Both sides at least one cell and within an int.
bool IsIntSize(const GridSize& size);

// Bytes of an 8-bit RGBA image of this size, width * height * 4 in double: sides not yet known to
// fit an int cannot overflow it, and it is only compared with limits.
double RgbaBytes(const GridSize& size);

// osg::Image sizes its data in an unsigned int: a larger image would be allocated short and
// written past its end.
bool FitsRgbaImage(const GridSize& size);

// osg::Image addresses a pixel's bits within a row in an unsigned int.
bool FitsRgbaRow(double width);

// The rectangle of a box on the grid of `resolution`; false (rect untouched) when the box is
// invalid or not finite, when a field does not fit a 32-bit int or a size is not positive, or when
// its RGBA image would exceed the 4 GiB that an osg::Image can address.
bool ComputeTileRect(const osg::BoundingBox& box, double resolution, TileRect& rect);

// The block's pixel frame: bounds widened before the division, differences taken in 32-bit float.
// False (frame untouched) when the box gives no frame that an image can hold: an empty box or one
// whose x or y bounds are not finite, a size that is not positive or does not fit an int, or more
// bytes than an image can address (for a `streamed` block, never whole in memory: rows that an
// image cannot address).
bool ComputeBlockFrame(const osg::BoundingBox& box, double resolution, BlockFrame& frame,
                       bool streamed = false);

}  // namespace DataCompiler
