/*
 * Places a block image in its reference system through small text files beside it. One
 * geotransform is computed per block and turned into the world file's text and the auxiliary XML,
 * while the projection text comes from the reference system's WKT alone. The text builders touch
 * no files; WriteBlockSidecars names the files, writes each text and passes the outcome to the
 * recorder. A failed file does not stop the ones after it.
 */
#include "DataCompiler/Outputs/BlockSidecars.h"

#include <cpl_conv.h>
#include <cpl_minixml.h>
#include <ogr_spatialref.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Outputs/GdalSupport.h"

namespace DataCompiler {
namespace {

struct XmlTreeDeleter {
    void operator()(CPLXMLNode* node) const { CPLDestroyXMLNode(node); }
};
using XmlTree = std::unique_ptr<CPLXMLNode, XmlTreeDeleter>;

// The reference system as GDAL takes it for a north-up geotransform: x east, y north, whatever
// order the system's definition gives its axes.
bool ReadTraditionalOrder(const std::string& wkt, OGRSpatialReference& reference)
{
    if (reference.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
        return false;
    }
    // Must be set before AxisMapping reads the mapping; the strategy is what makes it describe x
    // east, y north data.
    reference.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return true;
}

// "2,1" for a system whose first axis is northing.
std::string AxisMapping(const OGRSpatialReference& reference)
{
    std::string text;
    // Axis numbers count from 1, one per data axis: x taken from the system's second axis and y
    // from its first gives "2", then ",1".
    for (const int axis : reference.GetDataAxisToSRSAxisMapping()) {
        text += (text.empty() ? "" : ",") + std::to_string(axis);
    }
    return text;
}

bool WriteText(const std::string& path, const std::string& text)
{
    CWholeTextFile file(path);
    file.Stream() << text;
    return file.Commit();
}

void Record(CRunRecorder* recorder, const std::string& path, bool written)
{
    if (recorder != nullptr) {
        recorder->Output(path, written);
    }
}

}  // namespace

std::string StandardWorldFileText(const std::array<double, 6>& geoTransform)
{
    // Half a pixel along both axes leads from corner to centre: with corner (1000, 2000), pixel
    // size 0.5 and no rotation, 1000 + 0.25 = 1000.25 and 2000 - 0.25 = 1999.75.
    const double centreX = geoTransform[0] + 0.5 * geoTransform[1] + 0.5 * geoTransform[2];
    const double centreY = geoTransform[3] + 0.5 * geoTransform[4] + 0.5 * geoTransform[5];
    // World files order the rotations y then x, unlike the geotransform.
    return NumberText(geoTransform[1]) + '\n' + NumberText(geoTransform[4]) + '\n' +
           NumberText(geoTransform[2]) + '\n' + NumberText(geoTransform[5]) + '\n' + NumberText(centreX) +
           '\n' + NumberText(centreY) + '\n';
}

std::string AuxiliaryFileText(const std::array<double, 6>& geoTransform, const std::string& wkt)
{
    QuietGdalErrors quiet;
    XmlTree root(CPLCreateXMLNode(nullptr, CXT_Element, "PAMDataset"));
    OGRSpatialReference reference;
    // An empty or unreadable WKT only leaves out the SRS element; the geotransform is still
    // written.
    if (!wkt.empty() && ReadTraditionalOrder(wkt, reference)) {
        // The new element belongs to the tree under root, so root's deleter frees it too.
        CPLXMLNode* srs = CPLCreateXMLElementAndValue(root.get(), "SRS", wkt.c_str());
        CPLAddXMLAttributeAndValue(srs, "dataAxisToSRSAxisMapping", AxisMapping(reference).c_str());
    }
    std::string values;
    for (const double value : geoTransform) {
        values += (values.empty() ? "" : ", ") + NumberText(value);
    }
    CPLCreateXMLElementAndValue(root.get(), "GeoTransform", values.c_str());
    char* serialised = CPLSerializeXMLTree(root.get());
    // Copied before the buffer is freed; a failed serialisation becomes empty text, which
    // WriteBlockSidecars records as not written.
    const std::string text = serialised != nullptr ? serialised : "";
    CPLFree(serialised);
    return text;
}

std::string EsriProjectionText(const std::string& wkt)
{
    QuietGdalErrors quiet;
    OGRSpatialReference reference;
    if (wkt.empty() || reference.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
        return {};
    }
    char* esri = nullptr;
    const char* const options[] = {"FORMAT=WKT1_ESRI", nullptr};
    const bool exported = reference.exportToWkt(&esri, options) == OGRERR_NONE && esri != nullptr;
    const std::string text = exported ? esri : "";
    // Freed whether or not the export succeeded; CPLFree accepts null.
    CPLFree(esri);
    return text;
}

void WriteBlockSidecars(const std::string& outputFolder, std::size_t block, const std::string& imageExtension,
                        const BlockFrame& frame, double resolution, const Georeference& reference,
                        CRunRecorder* recorder)
{
    const std::array<double, 6> geoTransform = BlockPlacement(frame, resolution, reference);
    const std::string stem = outputFolder + std::to_string(block) + OutputNames::kBlockImageInfix;

    const std::string worldExtension = OutputNames::StandardWorldFileExtension(imageExtension);
    if (!worldExtension.empty()) {
        const std::string path = stem + worldExtension;
        // The text is written while the arguments are evaluated, so the file is made even when
        // there is no recorder.
        Record(recorder, path, WriteText(path, StandardWorldFileText(geoTransform)));
    }
    // The suffix follows the image's full name, extension included, whereas the world file's
    // extension takes the place of the image's.
    const std::string auxiliary = stem + imageExtension + OutputNames::kAuxiliarySuffix;
    const std::string auxiliaryText = AuxiliaryFileText(geoTransform, reference.wkt);
    Record(recorder, auxiliary, !auxiliaryText.empty() && WriteText(auxiliary, auxiliaryText));

    const std::string projection = stem + OutputNames::kProjectionExtension;
    const std::string esri = EsriProjectionText(reference.wkt);
    if (!esri.empty()) {
        Record(recorder, projection, WriteText(projection, esri));
        return;
    }
    std::error_code error;
    const std::filesystem::path earlier(projection);
    // symlink_status does not follow links, so only a regular file is removed; a link or folder of
    // that name stays. The error code keeps a missing file or a failed removal from throwing, and
    // neither is recorded.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(earlier, error))) {
        std::filesystem::remove(earlier, error);
    }
}

}  // namespace DataCompiler
