/*
 * Declares the description of one off-screen render, the renderer that carries it out on machinery
 * shared by the whole process, and a one-call function for a single orthographic render.
 */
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
    // Eye, center and up all default to the zero vector, which defines no view direction, so a
    // caller has to set them before rendering.
    osg::Vec3d eye{0.0, 0.0, 0.0};
    osg::Vec3d center{0.0, 0.0, 0.0};
    osg::Vec3d up{0.0, 0.0, 0.0};
    osg::Vec4f clearColor{1.0f, 1.0f, 1.0f, 1.0f};
    int projection = 0;  // 0 orthographic, 1 perspective, other: keep the camera's
    // Bounds of the orthographic view volume, measured from the view axis.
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

// Renders through the process-wide hidden rendering machinery.
class VANTREL_API CRenderToTexture {
public:
    // A new object resets the shared renderer and the next render rebuilds it, so keep one object
    // for a series of renders.
    CRenderToTexture();
    CRenderToTexture(const CRenderToTexture& other);
    CRenderToTexture(CRenderToTexture&& other);
    ~CRenderToTexture();
    CRenderToTexture& operator=(const CRenderToTexture& other);
    CRenderToTexture& operator=(CRenderToTexture&& other);

    osg::ref_ptr<osg::Image> GetRenderResult(SRenderToTextureConfig& config);
    void Destruct();

private:
    bool Valid();
    void Init();
    void ReInit();
    void Frame();
    void SetRenderConfig(const SRenderToTextureConfig& config);

    SRenderToTextureConfig m_config;
};

// Returns null for a null node. Creates a renderer on each call.
VANTREL_API osg::ref_ptr<osg::Image> RenderToTexture(osg::Vec3d eye, osg::Vec3d center, osg::Vec3d up,
                                                     osg::Vec2f viewExtent, osg::ref_ptr<osg::Node> node,
                                                     bool rgba, unsigned int width, unsigned int height,
                                                     osg::Vec4f clearColor);

}  // namespace Vantrel
