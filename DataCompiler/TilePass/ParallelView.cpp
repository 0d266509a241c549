/*
 * Forwards box framing, view checks and direction names to shared helpers, repacking only the
 * framed result as an SParallelView.
 */
#include "DataCompiler/ParallelView.h"

#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/TilePass/TileRendering.h"

namespace DataCompiler {

SParallelView ViewOfBox(const SOrthophotoView& view, const osg::BoundingBox& box)
{
    const TileView framed = ComputeBoxView(MakeViewFrame(view), box);
    return SParallelView{osg::Vec3d(framed.eye), osg::Vec3d(framed.center), osg::Vec3d(framed.up),
                         framed.extent};
}

bool IsUsableView(const SOrthophotoView& view) { return IsAllowedView(view); }

bool ViewDirectionFromName(const std::string& name, EViewDirection& direction)
{
    // No length is passed on, so a name with an embedded null character counts only up to it.
    return ParseViewDirection(name.c_str(), direction);
}

}  // namespace DataCompiler
