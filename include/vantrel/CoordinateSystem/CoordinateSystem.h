#pragma once

#include <string>
#include <vector>

#include "Platform/Export.h"

namespace CoordinateSystem {

// Handle on the process-wide table from EPSG keys to "+proj=" definitions.
class VANTREL_API CEpsgCoordinateSystemsWorldwide {
public:
    // Fills the table (130 keys: EPSG:4326, 3857, 32650, ENU and the 3-degree Gauss-Krueger zones
    // of CGCS2000, Beijing 1954 and Xian 1980); refilling changes nothing a caller sees.
    CEpsgCoordinateSystemsWorldwide();
    // Do nothing: every instance is a handle on the same table.
    CEpsgCoordinateSystemsWorldwide& operator=(const CEpsgCoordinateSystemsWorldwide& other);
    CEpsgCoordinateSystemsWorldwide& operator=(CEpsgCoordinateSystemsWorldwide&& other);

    // The definition stored for the key ("EPSG:4547", exactly as written), or an empty string.
    std::string Get(std::string key);

    // Every key of the table, in the table's (byte-wise) order.
    std::vector<std::string> Keys();
};

// Transforms `pointCount` points in place from the system `sourceSystem` to `targetSystem`, both
// keys of the table above: x[i], y[i] (and z[i] when z is not null, else in two dimensions), the
// points `pointOffset` values apart (0 counts as 1). Geographic coordinates are in radians, as
// PROJ's classic interface takes them. False when either system cannot be used; a point PROJ
// cannot transform is set to HUGE_VAL. Calls must not overlap across threads.
VANTREL_API bool TransformCoordinate(std::string sourceSystem, std::string targetSystem, long pointCount,
                                     int pointOffset, double* x, double* y, double* z);
// The same with PROJ definition strings ("+proj=...") in place of table keys.
VANTREL_API bool TransformCoordinateEpsgProj(std::string sourceDefinition, std::string targetDefinition,
                                             long pointCount, int pointOffset, double* x, double* y,
                                             double* z);

}  // namespace CoordinateSystem
