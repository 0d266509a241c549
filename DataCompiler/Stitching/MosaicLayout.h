/*
 * Groups tiles into mosaic blocks by splitting their union recursively until both sides are below
 * the size limit or a split separates nothing.
 */
#pragma once

#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/TilePass/TileRendering.h"
#include "Scene/TileInspection.h"

namespace DataCompiler {

using BlockBoxes = std::vector<osg::BoundingBox>;
using BlockTiles = std::vector<std::vector<std::string>>;

void LayoutMosaicBlocks(BlockBoxes& blockBoxes, BlockTiles& blockTiles, const TileIndex& index,
                        double resolution, unsigned int maxImageSize);

// Appends to both lists without clearing them; entry n of each describes the same block.
void PartitionTiles(BlockBoxes& blockBoxes, BlockTiles& blockTiles,
                    const std::vector<Vantrel::SGeodeInfo>& tiles, double resolution,
                    unsigned int maxImageSize);

}  // namespace DataCompiler
