#pragma once

#include <memory>
#include <osg/Image>

#include "Platform/Platform.h"
#include "Render/RenderToTexture.h"

namespace Vantrel {

struct RenderMachinery;

// The two colour buffers of one render: what the fragment outputs 0 and 1 wrote, each as the
// single buffer of GetRenderResult would hold it. Both null when the render failed.
struct SRenderedOutputs {
    osg::ref_ptr<osg::Image> first;
    osg::ref_ptr<osg::Image> second;
};

// The largest piece a tile is rendered in: the desktop's size on the display, and on the headless
// platform the context's limits within what one render may cost in memory. Internal.
Platform::ScreenSize RenderPieceLimit();

// A renderer with a rendering context of its own, for use on one thread at a time. Several of
// them render side by side, where every CRenderToTexture shares the process's one context and
// waits for its lock. It draws the node it is given, not a copy: the caller must leave the node
// unchanged while a render runs and may change it between renders. Internal.
class ContextRenderer {
public:
    // `rasteriser` picks which of the graphics driver's rasterisers a headless context draws
    // through (see Platform::CreateHeadlessContext); renderers on different ones never wait for
    // each other's frames.
    explicit ContextRenderer(unsigned int rasteriser = 0);
    // Closes the context; must run on the thread that rendered.
    ~ContextRenderer();

    ContextRenderer(const ContextRenderer&) = delete;
    ContextRenderer& operator=(const ContextRenderer&) = delete;

    // What CRenderToTexture::GetRenderResult does, through this renderer's own context.
    osg::ref_ptr<osg::Image> GetRenderResult(SRenderToTextureConfig& config);

    // The same render into two colour buffers at once, both cleared to the clear colour and both
    // read back: for programs that write the fragment outputs 0 and 1. Both null, with nothing
    // drawn, when the renderer did not come up.
    SRenderedOutputs GetRenderResults(SRenderToTextureConfig& config);

private:
    std::unique_ptr<RenderMachinery> m_machinery;
    SRenderToTextureConfig m_applied;
};

}  // namespace Vantrel
