/*
 * Merges the blocks' GeoTIFFs into one orthophoto and one height model. For each non-empty source
 * list, the files are joined into a virtual mosaic, copied to a partial file as a Cloud-Optimized
 * GeoTIFF, and only then moved to the final name. A failure at any step comes back as false and
 * ends in a warning, and the other mosaic is still tried.
 */
#include "DataCompiler/Outputs/MosaicGeoTiffs.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdal_utils.h>

#include <memory>
#include <string>
#include <utility>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Outputs/CloudOptimizedGeoTiff.h"
#include "DataCompiler/Outputs/GdalSupport.h"

namespace DataCompiler {

namespace {

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// The blocks' virtual mosaic, held in memory only: the same placement and overlap order as the
// run's own "ortho.vrt" and "dsm.vrt".
DatasetPtr VirtualMosaic(const std::vector<std::string>& sources)
{
    CPLStringList names;
    for (const std::string& source : sources) {
        names.AddString(source.c_str());
    }
    // The options object belongs to this function and must be freed once the build returns,
    // whether or not it gave a dataset.
    GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(nullptr, nullptr);
    int usageError = FALSE;
    // The sources go in by name, so the dataset array stays null. A failed build gives a null
    // handle, which WriteOne tests before copying.
    GDALDatasetH vrt = GDALBuildVRT("", names.Count(), nullptr, names.List(), options, &usageError);
    GDALBuildVRTOptionsFree(options);
    return DatasetPtr(GDALDataset::FromHandle(vrt));
}

bool WriteOne(const std::string& path, const std::vector<std::string>& sources, bool floatingPoint,
              const std::vector<std::string>& creationOptions)
{
    const std::string partial = CloudOptimizedPartialFileName(path);
    bool written = false;
    {
        // The inner scope closes the virtual mosaic, and with it its sources, before the partial
        // file is deleted or moved.
        const DatasetPtr mosaic = VirtualMosaic(sources);
        written = mosaic && CopyAsCloudOptimized(*mosaic, partial, GeoTiffDeflateLevel(floatingPoint),
                                                 ECogOverviews::Average, creationOptions);
    }
    if (!written) {
        VSIUnlink(partial.c_str());
        return false;
    }
    return PutInPlace(partial, path);
}

}  // namespace

void WriteMosaicGeoTiffs(const std::string& outputFolder, const std::vector<std::string>& orthophotos,
                         const std::vector<std::string>& dsms,
                         const std::vector<std::string>& creationOptions,
                         const std::function<void(const std::string&)>& warning, CRunRecorder* recorder)
{
    EnsureGdalDrivers();
    QuietGdalErrors quiet;
    // The entries point at the caller's lists without copying them. The flag only selects the
    // deflate level: false for the orthophoto, true for the heights.
    const struct {
        const char* name;
        const std::vector<std::string>* sources;
        bool floatingPoint;
    } mosaics[] = {{OutputNames::kOrthoMosaicFile, &orthophotos, false},
                   {OutputNames::kDsmMosaicFile, &dsms, true}};
    for (const auto& mosaic : mosaics) {
        if (mosaic.sources->empty()) {
            continue;
        }
        const std::string path = outputFolder + mosaic.name;
        if (!WriteOne(path, *mosaic.sources, mosaic.floatingPoint, creationOptions)) {
            if (warning) {
                warning(ConsoleText::kGeoTiffNotWritten + path);
            }
        } else if (recorder != nullptr) {
            // Reached only after the move succeeded, so a recorded path has its finished file in
            // place.
            recorder->Output(path);
        }
    }
}

}  // namespace DataCompiler
