#pragma once

#include <memory>
#include <osg/Image>

#include "Render/RenderToTexture.h"

namespace Vantrel {

struct RenderMachinery;

// A renderer with a rendering context of its own, for use on one thread at a time. Several of
// them render side by side, where every CRenderToTexture shares the process's one context and
// waits for its lock. It draws the node it is given, not a copy: the caller must leave the node
// unchanged while a render runs and may change it between renders. Internal.
class ContextRenderer {
public:
    ContextRenderer();
    // Closes the context; must run on the thread that rendered.
    ~ContextRenderer();

    ContextRenderer(const ContextRenderer&) = delete;
    ContextRenderer& operator=(const ContextRenderer&) = delete;

    // What CRenderToTexture::GetRenderResult does, through this renderer's own context.
    osg::ref_ptr<osg::Image> GetRenderResult(SRenderToTextureConfig& config);

private:
    std::unique_ptr<RenderMachinery> m_machinery;
    SRenderToTextureConfig m_applied;
};

}  // namespace Vantrel
