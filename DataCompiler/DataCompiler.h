#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Platform/Export.h"

namespace DataCompiler {

VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary);

VANTREL_API void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder);

// ---- Extended entry point -------------------------------------------------

// The stages of an orthophoto run that report progress.
enum class EOrthophotoStage { CollectLeaves, RenderTiles, StitchBlocks };

// `done` of `total` units of the stage: tiles inspected, groups rendered, blocks stitched.
struct SOrthophotoProgress {
    EOrthophotoStage stage = EOrthophotoStage::CollectLeaves;
    std::size_t done = 0;
    std::size_t total = 0;
};

// Options beyond the six arguments of the plain entry point; the defaults give exactly
// the plain entry point's behaviour.
struct VANTREL_API SOrthophotoOptions {
    // Called as work completes. Calls never overlap; during leaf collection they come
    // from the task pool's workers, otherwise from the caller's thread.
    std::function<void(const SOrthophotoProgress&)> progress;
};

VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary,
                                                  const SOrthophotoOptions& options);

}  // namespace DataCompiler
