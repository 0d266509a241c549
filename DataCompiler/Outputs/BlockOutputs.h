#pragma once

// The deliverables of every block, each a sink of the stitching loop, and the finishing step that
// writes the map's own files (report.txt) from the blocks' records.
#include <functional>
#include <memory>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Outputs/BlockSink.h"

namespace DataCompiler {

class CRunRecorder;
struct Georeference;

// What a map's block outputs are made of.
struct SBlockOutputSettings {
    std::string outputFolder;  // prefix, ending with a separator
    std::string imageExtension;
    double resolution = 0.0;
    // The block image is PNG encoded band by band as the bands come; otherwise it is written whole
    // once its colour pass is done, which needs blocks stitched as one band.
    bool streamImage = false;
    EPngCompression pngCompression = EPngCompression::Balanced;
    // A whole image is encoded on a worker of its own while the next block is stitched.
    bool writeAhead = false;
    // Writes a whole image in place of the image sink's own writer (it records what it writes).
    std::function<void(const osg::Image& mosaic, const std::string& path)> writeMosaic;
    // When set, every placed block gets the sidecars that place it in this reference system.
    const Georeference* reference = nullptr;
    CRunRecorder* recorder = nullptr;
};

// The block image, `extra` sinks (each seeing the colour bands after the image), the height
// samples, and the world file with its sidecars, in the order the loop feeds them.
class CBlockOutputs {
public:
    CBlockOutputs(const SBlockOutputSettings& settings, const std::vector<MosaicBandSink*>& extra);
    ~CBlockOutputs();
    CBlockOutputs(const CBlockOutputs&) = delete;
    CBlockOutputs& operator=(const CBlockOutputs&) = delete;

    const std::vector<MosaicBandSink*>& Sinks() const { return m_sinks; }

private:
    // The sinks refer to this copy.
    const SBlockOutputSettings m_settings;
    std::vector<std::unique_ptr<MosaicBandSink>> m_owned;
    std::vector<MosaicBandSink*> m_sinks;
};

// Hands whole-block bands to whole-mosaic callbacks; for blocks stitched as one band.
std::unique_ptr<MosaicBandSink> MakeMosaicCallbackSink(const MosaicSink& callbacks);

// What the report of an oblique map adds: the view, and each block's footprint on the plane.
struct SReportedView {
    const char* direction = "";
    double tiltDegrees = 0.0;
    double resolution = 0.0;
    // Places the blocks on the reference plane (its origin added for the report's values).
    const Georeference* reference = nullptr;
};

// Writes report.txt: the reference system, then a section for each record's block that was laid
// out, in record order. True, and recorded, when it is in place. With `view`, the view's lines
// follow the reference system's, and each section gives the block's footprint on the plane.
bool WriteMapReport(const std::string& outputFolder, const std::string& imageExtension,
                    const std::string& srs, const std::string& srsOrigin,
                    const std::vector<SBlockRecord>& records, CRunRecorder* recorder,
                    const SReportedView* view = nullptr);

}  // namespace DataCompiler
