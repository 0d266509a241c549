#pragma once

#include <string>
#include <vector>

#include "Platform/Export.h"

namespace CoordinateSystem {

// Handle on the process-wide table from EPSG keys to "+proj=" definitions.
class VANTREL_API CEpsgCoordinateSystemsWorldwide {
public:
    CEpsgCoordinateSystemsWorldwide();
    CEpsgCoordinateSystemsWorldwide& operator=(const CEpsgCoordinateSystemsWorldwide& other);
    CEpsgCoordinateSystemsWorldwide& operator=(CEpsgCoordinateSystemsWorldwide&& other);

    std::string Get(std::string key);

    // Every key of the table, in the table's (byte-wise) order.
    std::vector<std::string> Keys();
};

VANTREL_API bool TransformCoordinate(std::string sourceSystem, std::string targetSystem, long pointCount,
                                     int pointOffset, double* x, double* y, double* z);
VANTREL_API bool TransformCoordinateEpsgProj(std::string sourceDefinition, std::string targetDefinition,
                                             long pointCount, int pointOffset, double* x, double* y,
                                             double* z);

}  // namespace CoordinateSystem
