#pragma once

#include <string>

#include "DataCompiler/MosaicLayout.h"
#include "DataCompiler/Progress.h"

namespace DataCompiler {

void StitchMosaicBlocks(const TileIndex& index, const BlockTiles& blockTiles, const BlockBoxes& blockBoxes,
                        std::string outputFolder, double resolution, std::string imageExtension,
                        std::string srs, std::string srsOrigin, const ProgressFn& progress = {});

}  // namespace DataCompiler
