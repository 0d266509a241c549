#include "DataCompiler/DatasetTiles.h"

#include "FileSystem/FileSystem.h"

namespace DataCompiler {
namespace {

// Room for the names of a large dataset's Data folder before it is listed.
constexpr std::size_t kReservedTileNames = 10000;

// One axis: every comparison fails on a NaN, so a NaN bound meets nothing.
bool AxisMeets(float minA, float maxA, float minB, float maxB)
{
    return minA <= maxA && minB <= maxB && minA <= maxB && minB <= maxA;
}

}  // namespace

std::vector<std::string> ListTileFolders(const std::string& tilesFolder)
{
    std::vector<std::string> names;
    names.reserve(kReservedTileNames);
    FileSystem::GetFiles(tilesFolder, names);
    return names;
}

bool BoxesMeet(const osg::BoundingBox& a, const osg::BoundingBox& b)
{
    return AxisMeets(a.xMin(), a.xMax(), b.xMin(), b.xMax()) &&
           AxisMeets(a.yMin(), a.yMax(), b.yMin(), b.yMax()) &&
           AxisMeets(a.zMin(), a.zMax(), b.zMin(), b.zMax());
}

}  // namespace DataCompiler
