#pragma once

#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/Common/Progress.h"
#include "Scene/TileInspection.h"

namespace DataCompiler {

// One entry per leaf group: the full paths of the leaf files rendered together as one tile.
using LeafGroups = std::vector<std::vector<std::string>>;

// A list of fewer leaf records than this is never split.
inline constexpr std::size_t kLeafSplitThreshold = 200;

class CRunRecorder;

// Each leaf file appears once among a tile's groups, however many of its Geodes were found. Leaf
// files a tile will be drawn without (unreadable finer levels, bounds no grid can place) are
// recorded as skipped files in `recorder`, with one warning per tile and kind, when there is one.
void CollectLeafGroups(LeafGroups& leafGroups, std::string tilesFolder, const ProgressFn& progress = {},
                       CRunRecorder* recorder = nullptr);

// The groups of the named tile folders of `tilesFolder` only.
void CollectLeafGroups(LeafGroups& leafGroups, const std::string& tilesFolder,
                       const std::vector<std::string>& names, const ProgressFn& progress = {},
                       CRunRecorder* recorder = nullptr);

// The same, and beside each group the union of its leaves' boxes (in the groups' order) when
// `groupBoxes` is given.
void CollectLeafGroups(LeafGroups& leafGroups, std::vector<osg::BoundingBox>* groupBoxes,
                       const std::string& tilesFolder, const std::vector<std::string>& names,
                       const ProgressFn& progress = {}, CRunRecorder* recorder = nullptr);

// One record per file, in the order of each file's first record, its box the union of that
// file's records; records of the files in `leftOut` are dropped.
std::vector<Vantrel::SGeodeInfo> OneRecordPerFile(const std::vector<Vantrel::SGeodeInfo>& leaves,
                                                  const std::vector<std::string>& leftOut);

// Appends the groups of one tile's leaf records (file names as recorded) to `groups`, and the union
// of each group's leaf boxes to `boxes` when given.
void GroupLeafTiles(LeafGroups& groups, const std::vector<Vantrel::SGeodeInfo>& leaves,
                    std::vector<osg::BoundingBox>* boxes = nullptr);

}  // namespace DataCompiler
