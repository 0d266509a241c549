#pragma once

#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace Vantrel {

// One leaf of a paged tile tree: the file that holds it, as the referring paged node
// names it, and the bounds of its geometry.
struct VANTREL_API SGeodeInfo {
    std::string fileName;
    osg::BoundingBox boundingBox;
};

// The finest leaves of the paged tile tree whose root is `sceneFile`: the links of its paged nodes
// are followed down to the files that link no further, each with the bounds of its geometry, in the
// order found; empty when the file cannot be read or holds no leaf. `flag` has no effect.
VANTREL_API std::vector<SGeodeInfo> GetGeodeFileInfo(std::string sceneFile, bool flag);

// Why a file of a tile tree shows in no leaf record of its own.
enum class ELeafFault {
    // A finer level named by a paged node that could not be read (missing or damaged): the coarser
    // level that names it stands in, reported under its holder's name.
    Unreadable,
    // Geometry whose bounds are infinite or lie beyond kFarthestLeafCoordinate: no pixel grid
    // can place it, so it is left out.
    UnusableBounds
};

// Farthest a leaf's bounds may reach from the origin on any axis. Projected coordinates on Earth
// stay below 5e7 (a Gauss-Krueger easting with its zone number in front), so anything past this
// is damage, not a place.
inline constexpr float kFarthestLeafCoordinate = 1.0e9f;

struct SLeafFault {
    // The leaf name the fault concerns, as records name it: the coarser level that stands in for
    // an unreadable file, or the leaf left out for its bounds.
    std::string fileName;
    // The file itself, as it was read (or would have been).
    std::string path;
    ELeafFault fault = ELeafFault::Unreadable;
};

// What GetGeodeFileInfo finds, with the files of the tree that gave no record of their own.
struct STileLeaves {
    std::vector<SGeodeInfo> leaves;
    std::vector<SLeafFault> faults;
};

STileLeaves InspectTileLeaves(const std::string& sceneFile);

}  // namespace Vantrel
