#pragma once

// Georeferencing of an orthophoto run's GIS deliverables, read from the dataset's SRS and
// SRSOrigin texts: world coordinates are the local coordinates plus the origin.
#include <array>
#include <functional>
#include <optional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/ViewFrame.h"

namespace DataCompiler {

struct SrsOrigin {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// "x,y" or "x,y,z": decimal numbers separated by commas, blanks around each allowed.
// Empty when the text is anything else.
std::optional<SrsOrigin> ParseSrsOrigin(const std::string& text);

// The reference system that an SRS text names, as WKT, or empty when it cannot be read:
// "EPSG:n", "ENU:lat,lon" (a transverse Mercator centred at that point), or WKT / a PROJ
// string. Never reads a file or the network, whatever the text says.
std::string SrsToWkt(const std::string& srs);

struct Georeference {
    SrsOrigin origin;
    // Empty: the files carry the offsets but no reference system.
    std::string wkt;
    // Oblique views: block images are placed where they meet the horizontal plane at
    // `planeHeight` (local coordinates) as seen from `view`, rather than north up.
    bool onPlane = false;
    ViewFrame view;
    double planeHeight = 0.0;
};

using GeoreferenceWarningFn = std::function<void(const std::string&)>;

// Reads both texts; an unreadable origin counts as 0,0,0. Each text that cannot be read
// gives one warning through `warn`, naming the text's element (SRS or SRSOrigin) and the text.
Georeference ReadGeoreference(const std::string& srs, const std::string& srsOrigin,
                              const GeoreferenceWarningFn& warn);

// The same for the texts read from the dataset's `metadataFile`: the warnings begin with the
// file's path, and a file that does not exist gives one warning saying so.
Georeference ReadGeoreference(const std::string& srs, const std::string& srsOrigin,
                              const std::string& metadataFile, const GeoreferenceWarningFn& warn);

// GDAL's geotransform of a block image whose pixel frame on the run's grid is `frame`: the
// top-left corner of its top-left pixel (pixel-is-area) in the reference system, then the pixel
// size, north up. Column c of the mosaic is grid column X0 + c and row r (counted from the
// bottom) grid row Y0 + r, so its top edge is grid row Y0 + height.
std::array<double, 6> BlockGeoTransform(int x0, int y0, int height, double resolution,
                                        const SrsOrigin& origin);

// GDAL's geotransform of the block image of `frame` (pixel-is-area, its top-left corner first):
// BlockGeoTransform north up, or for an oblique view the image on the reference plane, with the
// rotation terms of the east and west views. Without `withOrigin`, in local coordinates.
std::array<double, 6> BlockPlacement(const BlockFrame& frame, double resolution,
                                     const Georeference& reference, bool withOrigin = true);

// The default reference height of an oblique view: the median of the boxes' mid heights (z
// centres), the mean of the middle two for an even count; invalid boxes are passed over, and 0
// is given when none is left.
double MedianMidHeight(const std::vector<osg::BoundingBox>& boxes);

// The four corners of a block image as its geotransform places them: top-left, top-right,
// bottom-right, bottom-left, each (x, y).
std::array<std::array<double, 2>, 4> BlockCorners(const std::array<double, 6>& geoTransform, int width,
                                                  int height);

}  // namespace DataCompiler
