/*
 * Turns a camera position and a view extent into an off-screen orthographic render and returns the
 * labelled image. The extent and sizes become a render config, the node goes into a group, the
 * renderer draws it, and the image then gets a file name and origin. Both RenderOrthographic
 * overloads run through one template, while the two-output variant follows the same steps with
 * RGBA fixed. No state is kept here between calls; the renderer the caller passes in holds
 * whatever lasts.
 */
#include "Render/OrthographicRender.h"

#include <osg/Group>

namespace Vantrel {
namespace {

// The extension follows the pixel format: PNG can store the alpha of an RGBA render, while JPEG
// has no alpha channel.
constexpr const char* kColourImageName = "Vantrel_RenderToTexture.png";
constexpr const char* kOpaqueImageName = "Vantrel_RenderToTexture.jpg";

// An orthographic view straight along eye -> center, viewExtent wide and high around the axis.
SRenderToTextureConfig OrthographicConfig(const osg::Vec3d& eye, const osg::Vec3d& center,
                                          const osg::Vec3d& up, const osg::Vec2f& viewExtent, bool rgba,
                                          unsigned int width, unsigned int height,
                                          const osg::Vec4f& clearColor)
{
    // Fields not set below keep the struct's defaults, among them zNear 1 and zFar 1000. The node
    // stays null here and is filled in by the caller.
    SRenderToTextureConfig config;
    // Sizes beyond the int range turn negative here, and such a render gives no image.
    config.width = static_cast<int>(width);
    config.height = static_cast<int>(height);
    config.eye = eye;
    config.center = center;
    config.up = up;
    config.clearColor = clearColor;
    config.projection = 0;
    // Half extents in 32-bit float, widened afterwards.
    const float halfWidth = viewExtent.x() * 0.5f;
    const float halfHeight = viewExtent.y() * 0.5f;
    // An extent of 300 by 200 gives left -150, right 150, bottom -100 and top 100, so the line
    // from eye to center runs through the middle of the image.
    config.left = static_cast<double>(-halfWidth);
    config.right = static_cast<double>(halfWidth);
    config.bottom = static_cast<double>(-halfHeight);
    config.top = static_cast<double>(halfHeight);
    config.internalFormat = rgba ? GL_RGBA : GL_RGB;
    config.pixelFormat = rgba ? GL_RGBA : GL_RGB;
    return config;
}

// The wrapping group lets any node through the renderer's group-only scene slot.
osg::ref_ptr<osg::Group> WrapForScene(const osg::ref_ptr<osg::Node>& node)
{
    osg::ref_ptr<osg::Group> wrapper = new osg::Group;
    // The caller's node itself becomes the child, not a copy, so it has an extra parent for as
    // long as the wrapper lives.
    wrapper->addChild(node.get());
    return wrapper;
}

// Sets metadata and leaves the pixels alone: the origin records that row 0 is the bottom row and
// flips nothing. The write hint asks scene writers to refer to the image by file name instead of
// embedding it. Images of one format all get the same name, so a caller that saves several side by
// side has to rename them.
void NameRenderedImage(osg::Image& image, bool rgba)
{
    image.setFileName(rgba ? kColourImageName : kOpaqueImageName);
    image.setWriteHint(osg::Image::EXTERNAL_FILE);
    image.setOrigin(osg::Image::BOTTOM_LEFT);
}

// A template because the two renderer classes share no base class, just a GetRenderResult with the
// same signature.
template <typename Renderer>
osg::ref_ptr<osg::Image> RenderThrough(Renderer& renderer, const osg::Vec3d& eye, const osg::Vec3d& center,
                                       const osg::Vec3d& up, const osg::Vec2f& viewExtent,
                                       const osg::ref_ptr<osg::Node>& node, bool rgba, unsigned int width,
                                       unsigned int height, const osg::Vec4f& clearColor)
{
    // A null node gives a null image before the renderer is touched.
    if (!node.valid()) {
        return {};
    }
    SRenderToTextureConfig config =
        OrthographicConfig(eye, center, up, viewExtent, rgba, width, height, clearColor);
    config.node = WrapForScene(node);

    osg::ref_ptr<osg::Image> image = renderer.GetRenderResult(config);
    // A failed render comes back as null and is passed on as it is; dereferencing it to name it
    // would crash.
    if (image.valid()) {
        NameRenderedImage(*image, rgba);
    }
    return image;
}

}  // namespace

osg::ref_ptr<osg::Image> RenderOrthographic(CRenderToTexture& renderer, const osg::Vec3d& eye,
                                            const osg::Vec3d& center, const osg::Vec3d& up,
                                            const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                            bool rgba, unsigned int width, unsigned int height,
                                            const osg::Vec4f& clearColor)
{
    return RenderThrough(renderer, eye, center, up, viewExtent, node, rgba, width, height, clearColor);
}

osg::ref_ptr<osg::Image> RenderOrthographic(ContextRenderer& renderer, const osg::Vec3d& eye,
                                            const osg::Vec3d& center, const osg::Vec3d& up,
                                            const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                            bool rgba, unsigned int width, unsigned int height,
                                            const osg::Vec4f& clearColor)
{
    return RenderThrough(renderer, eye, center, up, viewExtent, node, rgba, width, height, clearColor);
}

// Has no rgba parameter: both buffers are rendered and named as RGBA. A null node returns two null
// images without calling the renderer.
SRenderedOutputs RenderOrthographicOutputs(ContextRenderer& renderer, const osg::Vec3d& eye,
                                           const osg::Vec3d& center, const osg::Vec3d& up,
                                           const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                           unsigned int width, unsigned int height,
                                           const osg::Vec4f& clearColor)
{
    if (!node.valid()) {
        return {};
    }
    SRenderToTextureConfig config =
        OrthographicConfig(eye, center, up, viewExtent, true, width, height, clearColor);
    config.node = WrapForScene(node);
    SRenderedOutputs outputs = renderer.GetRenderResults(config);
    // A failed render leaves both images null, so they are tested together before either is
    // dereferenced.
    if (outputs.first.valid() && outputs.second.valid()) {
        NameRenderedImage(*outputs.first, true);
        NameRenderedImage(*outputs.second, true);
    }
    return outputs;
}

}  // namespace Vantrel
