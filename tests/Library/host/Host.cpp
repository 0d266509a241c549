// A host of the installed library: it includes every exported header, in both spellings, and
// calls a coordinate transform and the height encoding. Prints "ok" and exits 0 when both
// give the known values.
#include <vantrel/Scene/HeightEncoding.h>

#include <cmath>
#include <cstdio>

#include "CoordinateSystem/CoordinateSystem.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/DataCompiler.h"
#include "FileSystem/FileSystem.h"
#include "FileSystem/FileSystemText.h"
#include "Render/RenderToTexture.h"
#include "Scene/Scene.h"
#include "Scene/SceneText.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

bool Fails(bool wrong, const char* what)
{
    if (wrong) {
        std::fprintf(stderr, "host: %s\n", what);
    }
    return wrong;
}

}  // namespace

int main()
{
    // 114 E, 30 N on CGCS2000 zone 38's central meridian: easting 500000, northing the GRS80
    // meridian arc to 30 degrees.
    double x = 114 * kPi / 180;
    double y = 30 * kPi / 180;
    const bool transformed =
        CoordinateSystem::TransformCoordinate("EPSG:4326", "EPSG:4547", 1, 1, &x, &y, nullptr);
    const osg::Vec4f packed = Vantrel::PackFloatToVec4(-0.75f);
    const bool wrong =
        Fails(!transformed, "transform failed") ||
        Fails(std::fabs(x - 500000.0) > 1e-3 || std::fabs(y - 3320113.398) > 1e-3, "wrong point") ||
        Fails(packed != osg::Vec4f(192, 0, 0, 77), "wrong height encoding") ||
        Fails(Vantrel::UnpackVec4ToFloat(packed) != -0.75f, "height does not round-trip");
    if (wrong) {
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
