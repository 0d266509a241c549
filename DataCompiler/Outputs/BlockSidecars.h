#pragma once

// The files beside a block image that let GIS readers place it, in the reference system the
// dataset names: GDAL (and so QGIS) reads the world file under the short extension
// (OutputNames::StandardWorldFileExtension) before the "<ext>w" form, and the image's .aux.xml
// for its reference system. The run's own world file holds the block box's corner in local
// coordinates; these hold the pixel frame in the reference system, as the GeoTIFFs do.
#include <array>
#include <cstddef>
#include <string>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Outputs/Georeference.h"

namespace DataCompiler {

class CRunRecorder;

// World file lines: the pixel size, two rotations, minus the pixel size, then the centre of the
// top-left pixel (a geotransform names its corner).
std::string StandardWorldFileText(const std::array<double, 6>& geoTransform);

// GDAL's auxiliary file: the reference system as WKT with the axis order of the geotransform,
// and the geotransform itself, which GDAL reads where it reads no world file (TGA).
std::string AuxiliaryFileText(const std::array<double, 6>& geoTransform, const std::string& wkt);

// The reference system in ESRI's WKT, or empty when it has no such form.
std::string EsriProjectionText(const std::string& wkt);

// Writes block n's sidecars into `outputFolder` (a prefix ending with a separator), each whole or
// not at all, and records each as written or not. Without a reference system there is no
// projection file, and one an earlier run left under its name is removed: it would name a system
// the block no longer has.
void WriteBlockSidecars(const std::string& outputFolder, std::size_t block, const std::string& imageExtension,
                        const BlockFrame& frame, double resolution, const Georeference& reference,
                        CRunRecorder* recorder);

}  // namespace DataCompiler
