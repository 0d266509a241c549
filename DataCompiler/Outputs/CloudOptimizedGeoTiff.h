#pragma once

// Cloud-Optimized GeoTIFFs through GDAL's COG driver: the IFDs of every level first, behind GDAL's
// ghost header, then the tiles of the overviews from the smallest one up, then the full-size tiles,
// so a reader over HTTP gets any level with a few range requests.
#include <string>
#include <vector>

class GDALDataset;

namespace DataCompiler {

// Deflate level of the run's GeoTIFFs: "4" for the float height model, "1" for the orthophoto.
const char* GeoTiffDeflateLevel(bool floatingPoint);

enum class ECogOverviews {
    // The source's own overviews, as they are.
    KeepSources,
    // Averaged anew from the source's full-size pixels (GDAL's AVERAGE, masks honoured).
    Average,
};

// Copies `source` into a Cloud-Optimized GeoTIFF at `target`: 512 x 512 tiles, deflate at
// `deflateLevel` with the predictor that suits the sample type, BigTIFF where it may be needed.
// `overrides` are a caller's "KEY=VALUE" creation options of GDAL's COG driver, each replacing
// the value this writer would give its key. True when every byte was written; a failed copy may
// leave a partial file at `target`.
bool CopyAsCloudOptimized(GDALDataset& source, const std::string& target, const char* deflateLevel,
                          ECogOverviews overviews, const std::vector<std::string>& overrides = {});

// "folder/0ortho.tif" is copied into "folder/0ortho.cog.partial.tif" before it takes its name.
std::string CloudOptimizedPartialFileName(const std::string& path);

}  // namespace DataCompiler
