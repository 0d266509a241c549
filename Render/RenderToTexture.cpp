#include "Render/RenderToTexture.h"

#include "Render/OrthographicRender.h"

namespace Vantrel {

osg::ref_ptr<osg::Image> RenderToTexture(osg::Vec3d eye, osg::Vec3d center, osg::Vec3d up,
                                         osg::Vec2f viewExtent, osg::ref_ptr<osg::Node> node, bool rgba,
                                         unsigned int width, unsigned int height, osg::Vec4f clearColor)
{
    // Checked before the renderer exists: a null node leaves the shared renderer untouched.
    if (!node.valid()) {
        return {};
    }
    // A fresh object resets the shared renderer, so this render rebuilds it.
    CRenderToTexture renderer;
    return RenderOrthographic(renderer, eye, center, up, viewExtent, node, rgba, width, height, clearColor);
}

}  // namespace Vantrel
