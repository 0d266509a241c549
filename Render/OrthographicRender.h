#pragma once

#include <osg/Image>
#include <osg/Node>
#include <osg/Vec2f>
#include <osg/Vec3d>
#include <osg/Vec4f>

#include "Render/ContextRenderer.h"
#include "Render/RenderToTexture.h"

namespace Vantrel {

// What RenderToTexture does, through a renderer the caller keeps: a renderer used for many
// renders builds the rendering machinery once instead of once per render. Internal.
osg::ref_ptr<osg::Image> RenderOrthographic(CRenderToTexture& renderer, const osg::Vec3d& eye,
                                            const osg::Vec3d& center, const osg::Vec3d& up,
                                            const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                            bool rgba, unsigned int width, unsigned int height,
                                            const osg::Vec4f& clearColor);

// The same render through a renderer with a context of its own.
osg::ref_ptr<osg::Image> RenderOrthographic(ContextRenderer& renderer, const osg::Vec3d& eye,
                                            const osg::Vec3d& center, const osg::Vec3d& up,
                                            const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                            bool rgba, unsigned int width, unsigned int height,
                                            const osg::Vec4f& clearColor);

// The same render, RGBA, into two colour buffers at once (ContextRenderer::GetRenderResults):
// both images carry what the single render's image would, apart from their pixels.
SRenderedOutputs RenderOrthographicOutputs(ContextRenderer& renderer, const osg::Vec3d& eye,
                                           const osg::Vec3d& center, const osg::Vec3d& up,
                                           const osg::Vec2f& viewExtent, const osg::ref_ptr<osg::Node>& node,
                                           unsigned int width, unsigned int height,
                                           const osg::Vec4f& clearColor);

}  // namespace Vantrel
