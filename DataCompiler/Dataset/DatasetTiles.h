#pragma once

// What the stages that walk a dataset's tiles share: the dataset's layout (tile E's root file is
// Data/E/E.osgb), the listing of its tile folders, the deal of tile folders into shards, and the
// box test of the leaf split and the extraction.

#include <cstddef>
#include <osg/BoundingBox>
#include <string>
#include <vector>

namespace DataCompiler {

// The names of the entries of a tiles folder (a prefix ending with a separator), in the order
// the system lists them; empty when it cannot be read.
std::vector<std::string> ListTileFolders(const std::string& tilesFolder);

// The folder of tile `tile` inside a tiles folder (a prefix), ending with "/" whatever separator
// the tiles folder ends with; and the tile's root file in it.
std::string TileFolder(const std::string& tilesFolder, const std::string& tile);
std::string TileRootFile(const std::string& tilesFolder, const std::string& tile);

// The scene files of a tile's folder tree: the weight that balances shards. A paged tile tree
// holds its leaves and about a third as many coarser levels, so this follows the leaf count at the
// cost of a listing (every machine of a run lists the same folders and gets the same weights),
// without reading a scene file.
std::size_t TileWeight(const std::string& tilesFolder, const std::string& tile);

// The tile folders of shard `shard` of `shards` (shard < shards): the names sorted byte-wise,
// then dealt heaviest first (ties by name) each to the shard with the least weight so far (ties to
// the lowest shard). Deterministic: every tile lands in exactly one shard on every machine.
std::vector<std::string> TileFoldersOfShard(const std::vector<std::string>& names,
                                            const std::vector<std::size_t>& weights, std::size_t shard,
                                            std::size_t shards);

// Closed intervals on all three axes: touching boxes meet; an empty box, or one with a NaN
// bound, meets nothing.
bool BoxesMeet(const osg::BoundingBox& a, const osg::BoundingBox& b);

}  // namespace DataCompiler
