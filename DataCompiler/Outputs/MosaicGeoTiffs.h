#pragma once

// The whole map as one file each: a Cloud-Optimized orthophoto "ortho.tif" and height model
// "dsm.tif" over every block, for readers that want one file rather than a virtual mosaic.
#include <functional>
#include <string>
#include <vector>

namespace DataCompiler {

class CRunRecorder;

// Writes `outputFolder` + "ortho.tif" from the blocks' orthophotos and + "dsm.tif" from their
// height models (full paths, in block order), each placed as the blocks' virtual mosaic places
// them, with overviews averaged over the whole map. Each file is whole or absent; one that cannot
// be written is warned about, one put in place is recorded in `recorder`, when given. Lists that
// are empty write nothing. `creationOptions` ("KEY=VALUE") replace the writer's own, as they do
// for the blocks' GeoTIFFs.
void WriteMosaicGeoTiffs(const std::string& outputFolder, const std::vector<std::string>& orthophotos,
                         const std::vector<std::string>& dsms,
                         const std::vector<std::string>& creationOptions,
                         const std::function<void(const std::string&)>& warning, CRunRecorder* recorder);

}  // namespace DataCompiler
