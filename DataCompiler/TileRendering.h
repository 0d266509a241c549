#pragma once

#include <map>
#include <string>

#include "DataCompiler/LeafCollection.h"
#include "DataCompiler/Progress.h"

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

// Tile stem ("temp/" + tile key) to rectangle, in plain byte-wise key order.
using TileIndex = std::map<std::string, TileRect>;

std::string FormatTileKey(const TileRect& rect);

void RenderTileImages(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                      std::string outputFolder, const ProgressFn& progress = {});

}  // namespace DataCompiler
