#pragma once

#include <string>
#include <vector>

#include "DataCompiler/Progress.h"
#include "Scene/TileInspection.h"

namespace DataCompiler {

// One entry per leaf group: the full paths of the leaf files rendered together as one tile.
using LeafGroups = std::vector<std::vector<std::string>>;

// A list of fewer leaf records than this is never split.
inline constexpr std::size_t kLeafSplitThreshold = 200;

void CollectLeafGroups(LeafGroups& leafGroups, std::string tilesFolder, const ProgressFn& progress = {});

// The groups of the named tile folders of `tilesFolder` only.
void CollectLeafGroups(LeafGroups& leafGroups, const std::string& tilesFolder,
                       const std::vector<std::string>& names, const ProgressFn& progress = {});

// Appends the groups of one tile's leaf records (file names as recorded) to `groups`.
void GroupLeafTiles(LeafGroups& groups, const std::vector<Vantrel::SGeodeInfo>& leaves);

}  // namespace DataCompiler
