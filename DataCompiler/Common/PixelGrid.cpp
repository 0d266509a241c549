/*
 * Turns a box in map units into an integer rectangle on the pixel grid, or refuses it. Tiles and
 * blocks take the same path: the bounds are tested for being finite, origin and size are worked
 * out in double, the limits are checked, and only then are the values narrowed to int. A zero,
 * negative or NaN resolution has no test of its own; it yields infinities, NaN or sizes below one,
 * which the range checks turn away.
 */
#include "DataCompiler/Common/PixelGrid.h"

#include <climits>
#include <cmath>

namespace DataCompiler {
namespace {

constexpr double kBytesPerPixel = 4.0;
constexpr double kBitsPerPixel = 8.0 * kBytesPerPixel;

}  // namespace

bool IsFiniteFootprint(const osg::BoundingBox& box)
{
    // An empty osg::BoundingBox holds finite but inverted bounds, so valid() is what refuses it;
    // isfinite alone would let it pass.
    return box.valid() && std::isfinite(box.xMin()) && std::isfinite(box.yMin()) &&
           std::isfinite(box.xMax()) && std::isfinite(box.yMax());
}

bool IsFiniteBox(const osg::BoundingBox& box)
{
    return IsFiniteFootprint(box) && std::isfinite(box.zMin()) && std::isfinite(box.zMax());
}

GridOrigin OriginOnGrid(const osg::BoundingBox& box, double resolution)
{
    // Floor, not a cast, keeps cells even across zero: a minimum of -0.25 at resolution 0.5 gives
    // cell -1, where truncation would give 0.
    return GridOrigin{std::floor(static_cast<double>(box.xMin()) / resolution),
                      std::floor(static_cast<double>(box.yMin()) / resolution)};
}

GridSize SizeOnGrid(const osg::BoundingBox& box, double resolution)
{
    const float sizeX = box.xMax() - box.xMin();
    const float sizeY = box.yMax() - box.yMin();
    return GridSize{std::ceil(static_cast<double>(sizeX) / resolution),
                    std::ceil(static_cast<double>(sizeY) / resolution)};
}

bool FitsInt(double value)
{
    return std::isfinite(value) && value >= static_cast<double>(INT_MIN) &&
           value <= static_cast<double>(INT_MAX);
}

bool OriginFitsInt(const GridOrigin& origin) { return FitsInt(origin.x) && FitsInt(origin.y); }

bool IsIntSize(const GridSize& size)
{
    return FitsInt(size.width) && FitsInt(size.height) && size.width >= 1.0 && size.height >= 1.0;
}

double RgbaBytes(const GridSize& size) { return size.width * size.height * kBytesPerPixel; }

// 32768 x 32768 pixels need 4294967296 bytes, one more than UINT_MAX, and are refused; 32768 x
// 32767 pass.
bool FitsRgbaImage(const GridSize& size) { return RgbaBytes(size) <= static_cast<double>(UINT_MAX); }

// At 32 bits a pixel the widest row that passes is 134217727 pixels.
bool FitsRgbaRow(double width) { return width * kBitsPerPixel <= static_cast<double>(UINT_MAX); }

bool ComputeTileRect(const osg::BoundingBox& box, double resolution, TileRect& rect)
{
    // Every check passes before a field is converted, so the conversions to int are defined.
    if (!IsFiniteBox(box)) {
        return false;
    }
    const GridOrigin origin = OriginOnGrid(box, resolution);
    const GridSize size = SizeOnGrid(box, resolution);
    if (!OriginFitsInt(origin) || !IsIntSize(size) || !FitsRgbaImage(size)) {
        return false;
    }
    rect = TileRect{static_cast<int>(origin.x), static_cast<int>(origin.y), static_cast<int>(size.width),
                    static_cast<int>(size.height)};
    return true;
}

bool ComputeBlockFrame(const osg::BoundingBox& box, double resolution, BlockFrame& frame, bool streamed)
{
    // A block's heights play no part in its frame: only x and y need be finite.
    if (!IsFiniteFootprint(box)) {
        return false;
    }
    const GridOrigin origin = OriginOnGrid(box, resolution);
    const GridSize size = SizeOnGrid(box, resolution);
    if (!OriginFitsInt(origin) || !IsIntSize(size) || !FitsRgbaRow(size.width)) {
        return false;
    }
    // A streamed block is never whole in memory: only its rows must fit.
    if (!streamed && !FitsRgbaImage(size)) {
        return false;
    }
    frame = BlockFrame{static_cast<int>(origin.x), static_cast<int>(origin.y), static_cast<int>(size.width),
                       static_cast<int>(size.height)};
    return true;
}

}  // namespace DataCompiler
