#include "DataCompiler/Stitching/MosaicLayout.h"

#include <cstdint>
#include <osg/Vec2f>

namespace DataCompiler {

namespace {

using Vantrel::SGeodeInfo;

// One coordinate of a tile edge: the grid index times the resolution in 64 bits, stored as float.
float GridToWorld(std::int64_t gridIndex, double resolution)
{
    return static_cast<float>(static_cast<double>(gridIndex) * resolution);
}

// The tile's world rectangle at z = 0. The far edges are summed in 64 bits so that a rectangle
// near the end of the 32-bit range cannot wrap round to a negative edge.
SGeodeInfo MakeTileRecord(const std::string& stem, const TileRect& rect, double resolution)
{
    SGeodeInfo record;
    record.fileName = stem;
    const std::int64_t right = static_cast<std::int64_t>(rect.x) + rect.width;
    const std::int64_t top = static_cast<std::int64_t>(rect.y) + rect.height;
    record.boundingBox.set(GridToWorld(rect.x, resolution), GridToWorld(rect.y, resolution), 0.0f,
                           GridToWorld(right, resolution), GridToWorld(top, resolution), 0.0f);
    return record;
}

// Union of every valid box; invalid boxes are passed over, so no valid box leaves it empty.
osg::BoundingBox UnionOfValidBoxes(const std::vector<SGeodeInfo>& tiles)
{
    osg::BoundingBox all;
    for (const SGeodeInfo& tile : tiles) {
        if (tile.boundingBox.valid()) {
            all.expandBy(tile.boundingBox);
        }
    }
    return all;
}

// xy area of a box (32-bit product, widened), -1 when the box is not valid.
double AreaXy(const osg::BoundingBox& box)
{
    if (!box.valid()) {
        return -1.0;
    }
    return static_cast<double>((box.yMax() - box.yMin()) * (box.xMax() - box.xMin()));
}

void EmitBlock(BlockBoxes& blockBoxes, BlockTiles& blockTiles, const osg::BoundingBox& box,
               const std::vector<SGeodeInfo>& tiles)
{
    std::vector<std::string> stems;
    stems.reserve(tiles.size());
    for (const SGeodeInfo& tile : tiles) {
        stems.push_back(tile.fileName);
    }
    blockBoxes.push_back(box);
    blockTiles.push_back(std::move(stems));
}

// The point where a union is split, in 32-bit float.
osg::Vec2f SplitCentre(const osg::BoundingBox& all)
{
    return osg::Vec2f((all.xMax() + all.xMin()) * 0.5f, (all.yMax() + all.yMin()) * 0.5f);
}

enum Quarter { kLowerLeft, kUpperLeft, kLowerRight, kUpperRight, kQuarterCount };

struct Region {
    osg::BoundingBox box;
    Quarter quarter;
};

// The regions tested, in order, for a union `all` that has to be split, and the quarter that
// takes the tiles no region wins.
std::vector<Region> SplitRegions(const osg::BoundingBox& all, float width, float height, double limit,
                                 Quarter& remainder)
{
    const double halfWidth = static_cast<double>(width) * 0.5;
    const double halfHeight = static_cast<double>(height) * 0.5;
    const float centreX = SplitCentre(all).x();
    const float centreY = SplitCentre(all).y();
    const float x0 = static_cast<float>(static_cast<double>(centreX) - halfWidth);
    const float x1 = static_cast<float>(static_cast<double>(centreX) + halfWidth);
    const float y0 = static_cast<float>(static_cast<double>(centreY) - halfHeight);
    const float y1 = static_cast<float>(static_cast<double>(centreY) + halfHeight);
    const float z0 = all.zMin();
    const float z1 = all.zMax();

    if (static_cast<double>(width) < limit) {
        // Only the height reaches the limit: split across y.
        remainder = kUpperLeft;
        return {{osg::BoundingBox(x0, y0, z0, x1, centreY, z1), kLowerLeft}};
    }
    if (static_cast<double>(height) < limit) {
        // Only the width reaches the limit: split across x.
        remainder = kLowerRight;
        return {{osg::BoundingBox(x0, y0, z0, centreX, y1, z1), kLowerLeft}};
    }
    remainder = kUpperRight;
    return {{osg::BoundingBox(x0, y0, z0, centreX, centreY, z1), kLowerLeft},
            {osg::BoundingBox(x0, centreY, z0, centreX, y1, z1), kUpperLeft},
            {osg::BoundingBox(centreX, y0, z0, x1, centreY, z1), kLowerRight}};
}

// The quarter a tile goes to: the first region holding strictly more than half of its area.
Quarter AssignQuarter(const osg::BoundingBox& tileBox, const std::vector<Region>& regions, Quarter remainder)
{
    const double half = AreaXy(tileBox) * 0.5;
    for (const Region& region : regions) {
        // Touching edges clip to a valid box of zero size; region first, so that a NaN bound of
        // the tile survives the clip and the overlap is not valid.
        const double overlap = AreaXy(region.box.intersect(tileBox));
        if (overlap > half) {
            return region.quarter;
        }
    }
    return remainder;
}

// The quarter a tile goes to when it is split by its centre: the one holding its centre, a centre
// on a split line going to the upper or right side. The remainder tells the kind of split: the
// upper half, the right half or the upper-right quarter. A tile without area has no pixels to
// place and goes to the remainder, as it does in the split by area.
Quarter QuarterOfCentre(const osg::BoundingBox& tileBox, const osg::Vec2f& centre, Quarter remainder)
{
    if (!(AreaXy(tileBox) > 0.0)) {
        return remainder;
    }
    const double tileCentreX = (static_cast<double>(tileBox.xMin()) + tileBox.xMax()) * 0.5;
    const double tileCentreY = (static_cast<double>(tileBox.yMin()) + tileBox.yMax()) * 0.5;
    const bool right = !(tileCentreX < static_cast<double>(centre.x()));
    const bool upper = !(tileCentreY < static_cast<double>(centre.y()));
    switch (remainder) {
        case kUpperLeft:
            return upper ? kUpperLeft : kLowerLeft;
        case kLowerRight:
            return right ? kLowerRight : kLowerLeft;
        default:
            if (right) {
                return upper ? kUpperRight : kLowerRight;
            }
            return upper ? kUpperLeft : kLowerLeft;
    }
}

using QuarterLists = std::vector<SGeodeInfo>[kQuarterCount];

int CountNonEmpty(const QuarterLists& quarters)
{
    int nonEmpty = 0;
    for (const std::vector<SGeodeInfo>& quarter : quarters) {
        nonEmpty += quarter.empty() ? 0 : 1;
    }
    return nonEmpty;
}

}  // namespace

void LayoutMosaicBlocks(BlockBoxes& blockBoxes, BlockTiles& blockTiles, const TileIndex& index,
                        double resolution, unsigned int maxImageSize)
{
    std::vector<SGeodeInfo> tiles;
    tiles.reserve(index.size());
    for (const auto& [stem, rect] : index) {
        tiles.push_back(MakeTileRecord(stem, rect, resolution));
    }
    PartitionTiles(blockBoxes, blockTiles, tiles, resolution, maxImageSize);
}

void PartitionTiles(BlockBoxes& blockBoxes, BlockTiles& blockTiles, const std::vector<SGeodeInfo>& tiles,
                    double resolution, unsigned int maxImageSize)
{
    const osg::BoundingBox all = UnionOfValidBoxes(tiles);
    if (!all.valid()) {
        EmitBlock(blockBoxes, blockTiles, all, tiles);
        return;
    }
    const double limit = static_cast<double>(maxImageSize) * resolution;
    const float width = all.xMax() - all.xMin();
    const float height = all.yMax() - all.yMin();
    // Strictly smaller on both sides: a union exactly as wide or tall as the limit is split.
    if (limit > static_cast<double>(width) && limit > static_cast<double>(height)) {
        EmitBlock(blockBoxes, blockTiles, all, tiles);
        return;
    }

    Quarter remainder = kUpperRight;
    const std::vector<Region> regions = SplitRegions(all, width, height, limit, remainder);
    QuarterLists quarters;
    for (const SGeodeInfo& tile : tiles) {
        quarters[AssignQuarter(tile.boundingBox, regions, remainder)].push_back(tile);
    }
    // On a grid of equal tiles the centre lines can cut a row or column of tiles exactly in half:
    // they all go to the remainder with its own quarter's tiles, and the split of that list at the
    // same centre separates nothing. Split such a list by tile centres instead, so that the blocks
    // still keep below the limit.
    if (CountNonEmpty(quarters) == 1 && tiles.size() > 1) {
        for (std::vector<SGeodeInfo>& quarter : quarters) {
            quarter.clear();
        }
        for (const SGeodeInfo& tile : tiles) {
            quarters[QuarterOfCentre(tile.boundingBox, SplitCentre(all), remainder)].push_back(tile);
        }
    }
    // A split that separated nothing would recurse for ever.
    if (CountNonEmpty(quarters) == 1) {
        EmitBlock(blockBoxes, blockTiles, all, tiles);
        return;
    }
    // Left column before right, bottom before top.
    for (const std::vector<SGeodeInfo>& quarter : quarters) {
        if (!quarter.empty()) {
            PartitionTiles(blockBoxes, blockTiles, quarter, resolution, maxImageSize);
        }
    }
}

}  // namespace DataCompiler
