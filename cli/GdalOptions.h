#pragma once

// GDAL's own conventions on the command line: -co KEY=VALUE and --config KEY VALUE.
#include <string>
#include <utility>
#include <vector>

namespace Tool {

// Why the creation options cannot be given to the GeoTIFF writer: one not written KEY=VALUE,
// or one that GDAL's Cloud-Optimized GeoTIFF driver, which writes the files in their final form,
// does not take or whose value it refuses (as GDAL says it).
// Empty when they can.
std::string GeoTiffCreationOptionsProblem(const std::vector<std::string>& options);

// Sets each GDAL configuration option for the rest of the process.
void SetGdalConfigOptions(const std::vector<std::pair<std::string, std::string>>& options);

// GDAL's programs take "-co"; the parser takes single-dash names of one letter only, so the
// arguments are given to it with "--co" in its place.
void SpellCreationOptionsLong(int argc, char** argv);

}  // namespace Tool
