#pragma once

#include <osg/GL>
#include <osg/Image>
#include <osg/Node>
#include <osg/Vec2f>
#include <osg/Vec3d>
#include <osg/Vec4f>

#include "Platform/Export.h"

namespace Vantrel {

// Description of one off-screen render.
struct VANTREL_API SRenderToTextureConfig {
    int width = 512;
    int height = 512;
    osg::Vec3d eye{0.0, 0.0, 0.0};
    osg::Vec3d center{0.0, 0.0, 0.0};
    osg::Vec3d up{0.0, 0.0, 0.0};
    osg::Vec4f clearColor{1.0f, 1.0f, 1.0f, 1.0f};
    int projection = 0;  // 0 orthographic, 1 perspective, other: keep the camera's
    double left = -200.0;
    double right = 200.0;
    double bottom = -200.0;
    double top = 200.0;
    double fovy = 30.0;
    double aspectRatio = 1.0;
    double zNear = 1.0;
    double zFar = 1000.0;
    osg::ref_ptr<osg::Node> node;
    int internalFormat = GL_RGBA;
    unsigned int pixelFormat = GL_RGBA;
};

// Renders through the process-wide hidden rendering machinery: an off-screen context made at the
// first render, through EGL with no X server when DISPLAY is unset, through the X display that
// DISPLAY names otherwise (VANTREL_GL=egl or x11 picks one). Every instance shares it; renders
// are serialised by a process-wide lock, but constructing instances is not, so hosts keep all
// rendering on one thread at a time.
class VANTREL_API CRenderToTexture {
public:
    CRenderToTexture();
    CRenderToTexture(const CRenderToTexture& other);
    CRenderToTexture(CRenderToTexture&& other);
    ~CRenderToTexture();
    CRenderToTexture& operator=(const CRenderToTexture& other);
    CRenderToTexture& operator=(CRenderToTexture&& other);

    // Renders `config.node` as the configuration says (size, camera, projection, clear colour,
    // pixel format) and returns a new image, or an empty reference when the node is null or no
    // context can be had. The size is clamped to what the context holds.
    osg::ref_ptr<osg::Image> GetRenderResult(SRenderToTextureConfig& config);
    // Releases the shared viewer and context; the next render builds them again.
    void Destruct();

private:
    bool Valid();
    void Init();
    void ReInit();
    void Frame();
    void SetRenderConfig(const SRenderToTextureConfig& config);

    SRenderToTextureConfig m_config;
};

// One orthographic render of `node` looking from `eye` at `center` with `up` as the image's up,
// over a view `viewExtent` wide and high (the node's units) centred on the view axis, into a new
// `width` x `height` image of 8-bit channels (RGBA when `rgba`, else RGB) cleared to
// `clearColor` where nothing is drawn. An empty reference when `node` is null or nothing could
// be rendered. Needs what CRenderToTexture needs.
VANTREL_API osg::ref_ptr<osg::Image> RenderToTexture(osg::Vec3d eye, osg::Vec3d center, osg::Vec3d up,
                                                     osg::Vec2f viewExtent, osg::ref_ptr<osg::Node> node,
                                                     bool rgba, unsigned int width, unsigned int height,
                                                     osg::Vec4f clearColor);

}  // namespace Vantrel
