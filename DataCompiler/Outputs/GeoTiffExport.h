#pragma once

// GIS-ready deliverables of an orthophoto run beside its normal outputs: per block n an RGBA
// orthophoto n + "ortho.tif" and a float32 height model n + "dsm.tif", both Cloud-Optimized
// GeoTIFFs, and once per run the virtual mosaics "ortho.vrt" and "dsm.vrt" over all blocks.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <osg/BoundingBox>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Outputs/BlockSink.h"
#include "DataCompiler/Outputs/Georeference.h"
#include "DataCompiler/Outputs/HeightSamples.h"

namespace DataCompiler {

class CRunRecorder;

// DSM value where no geometry was drawn.
inline constexpr double kDsmNoData = -9999.0;

// The virtual mosaics "ortho.vrt" and "dsm.vrt" over the GeoTIFFs the records name as written,
// in record order; each is warned about through `warning` when it cannot be written.
// The GeoTIFFs of kind `suffix` (OutputNames::kOrthoGeoTiffSuffix or kDsmGeoTiffSuffix) that the
// records say were put in place, as paths, in block order.
std::vector<std::string> WrittenGeoTiffs(const std::string& outputFolder,
                                         const std::vector<SBlockRecord>& records, const char* suffix);

// The height mosaic is `heightMosaic` over the GeoTIFFs of `heightSuffix` (an oblique north view's
// height rasters, say).
void WriteVirtualMosaics(const std::string& outputFolder, const std::vector<SBlockRecord>& records,
                         const std::function<void(const std::string&)>& warning, CRunRecorder* recorder,
                         const char* heightSuffix = OutputNames::kDsmGeoTiffSuffix,
                         const char* heightMosaic = OutputNames::kDsmVrtFile);

class GeoTiffWriter {
public:
    using WarningFn = std::function<void(const std::string&)>;

    // Reads the dataset's SRS and SRSOrigin texts at once; each unreadable one is warned
    // about here, once per run. Every file put in place is recorded in `recorder`, when given.
    GeoTiffWriter(std::string outputFolder, double resolution, const std::string& srs,
                  const std::string& srsOrigin, WarningFn warning = {}, CRunRecorder* recorder = nullptr);
    // The same with the georeference already read (and warned about).
    GeoTiffWriter(std::string outputFolder, double resolution, Georeference reference, WarningFn warning = {},
                  CRunRecorder* recorder = nullptr);

    // Creation options ("KEY=VALUE") that replace the writer's own for every file it creates.
    void SetCreationOptions(std::vector<std::string> options) { m_creationOptions = std::move(options); }

    // Which GeoTIFFs every block gets: by default both, the heights as n + "dsm.tif". An oblique
    // view writes its heights as n + "height.tif", and its orthophoto only when asked for.
    void SetOutputs(bool orthophoto, const char* heightSuffix)
    {
        m_writeOrthophoto = orthophoto;
        m_heightSuffix = heightSuffix;
    }

    // A sink for the stitching that writes both GeoTIFFs of every block; it refers to this
    // writer, which must outlive it.
    MosaicSink MakeSink();

    void WriteOrthophoto(std::size_t block, const osg::Image& colour, const BlockFrame& frame);
    void WriteDsm(std::size_t block, const osg::Image& heights, const BlockFrame& frame);

    // A sink for the streamed stitching that writes both GeoTIFFs of every block band by band; it
    // refers to this writer, which must outlive it.
    std::unique_ptr<MosaicBandSink> MakeBandSink();

    // Writes the two virtual mosaics over the blocks written so far.
    void Finish();

    // The blocks' files put in place so far, in block order.
    const std::vector<std::string>& Orthophotos() const { return m_orthophotos; }
    const std::vector<std::string>& Dsms() const { return m_dsms; }

private:
    struct OpenFile;
    class BandSink;
    std::unique_ptr<OpenFile> Open(std::size_t block, const BlockFrame& frame, bool dsm) const;
    // Writes a band whose row 0 is mosaic row `bottomRow`, overview rows included.
    void WriteBand(OpenFile& file, const osg::Image& band, int bottomRow) const;
    // Closes the file and gives it its final name; false, the file removed, when anything failed.
    static bool CloseFile(OpenFile& file);
    // Records a file put in place, or warns that it was not.
    void Settle(const OpenFile& file, bool inPlace);
    void WriteWhole(std::size_t block, const osg::Image& mosaic, const BlockFrame& frame, bool dsm);
    void Warn(const std::string& message) const;
    void Placed(const std::string& path) const;

    std::string m_outputFolder;
    double m_resolution;
    Georeference m_reference;
    WarningFn m_warning;
    CRunRecorder* m_recorder;
    std::vector<std::string> m_orthophotos;
    std::vector<std::string> m_dsms;
    std::vector<std::string> m_creationOptions;
    bool m_writeOrthophoto = true;
    const char* m_heightSuffix = OutputNames::kDsmGeoTiffSuffix;
};

}  // namespace DataCompiler
