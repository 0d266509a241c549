#include "DataCompiler/Outputs/CloudOptimizedGeoTiff.h"

#include <cpl_string.h>
#include <gdal_priv.h>

#include <mutex>
#include <string>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "Platform/Platform.h"

namespace DataCompiler {

// Deflate levels (libdeflate, through libtiff), measured on a 41 MP block of grainy texture against
// the default level 6: the orthophoto at level 1 takes about half the CPU time for a 3% larger
// file (levels 2-4 are no smaller); the smoother height model at level 4 about half of it for 7%
// more (level 1 would add 16%).
const char* GeoTiffDeflateLevel(bool floatingPoint) { return floatingPoint ? "4" : "1"; }

bool CopyAsCloudOptimized(GDALDataset& source, const std::string& target, const char* deflateLevel,
                          ECogOverviews overviews, const std::vector<std::string>& overrides)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("COG");
    if (driver == nullptr) {
        return false;
    }
    // The driver builds its creation option list the first time it is asked for it (every copy
    // asks, to check its options), and a thread asking meanwhile reads the list as it is
    // replaced: it is built once, before any two copies can run side by side.
    static std::once_flag optionsListed;
    std::call_once(optionsListed, [driver] { driver->GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST); });
    CPLStringList options;
    options.SetNameValue("BLOCKSIZE", "512");
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("LEVEL", deflateLevel);
    // Horizontal differencing for bytes, floating-point differencing for floats.
    options.SetNameValue("PREDICTOR", "YES");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
    options.SetNameValue("NUM_THREADS", std::to_string(Platform::UsableProcessorCount()).c_str());
    if (overviews == ECogOverviews::KeepSources) {
        options.SetNameValue("OVERVIEWS", "FORCE_USE_EXISTING");
    } else {
        options.SetNameValue("OVERVIEWS", "IGNORE_EXISTING");
        options.SetNameValue("RESAMPLING", "AVERAGE");
    }
    for (const std::string& option : overrides) {
        const std::size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
        options.SetNameValue(key.c_str(), value.c_str());
    }
    // The source's tiles leave the driver's cache as soon as they are copied, which keeps a 41 MP
    // copy's peak some 130 MB lower (GDAL's cache may otherwise fill to 5% of the memory).
    const GDALProgressFunc dropCopiedTiles = [](double, const char*, void* copied) {
        static_cast<GDALDataset*>(copied)->FlushCache(false);
        return TRUE;
    };
    CPLErrorReset();
    GDALDataset* copy =
        driver->CreateCopy(target.c_str(), &source, FALSE, options.List(), dropCopiedTiles, &source);
    bool written =
        copy != nullptr && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
    if (copy != nullptr) {
        // The last tiles and the IFDs reach the file on closing.
        CPLErrorReset();
        GDALClose(copy);
        written = written && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
    }
    return written;
}

std::string CloudOptimizedPartialFileName(const std::string& path)
{
    const std::string::size_type separator = path.find_last_of("/\\");
    const std::string::size_type dot = path.find_last_of('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
        return PartialFileName(path + ".cog");
    }
    return PartialFileName(path.substr(0, dot) + ".cog" + path.substr(dot));
}

}  // namespace DataCompiler
