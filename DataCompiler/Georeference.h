#pragma once

// Georeferencing of an orthophoto run's GIS deliverables, read from the dataset's SRS and
// SRSOrigin texts: world coordinates are the local coordinates plus the origin.
#include <functional>
#include <optional>
#include <string>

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
};

// Reads both texts; an unreadable origin counts as 0,0,0. Each text that cannot be read
// gives one warning through `warn`.
Georeference ReadGeoreference(const std::string& srs, const std::string& srsOrigin,
                              const std::function<void(const std::string&)>& warn);

}  // namespace DataCompiler
