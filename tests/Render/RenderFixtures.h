#pragma once

#include <sys/types.h>

#include <osg/Geode>
#include <osg/GraphicsContext>
#include <osg/Image>
#include <osg/Vec4f>
#include <osg/ref_ptr>
#include <string>
#include <vector>

#include "Render/RenderToTexture.h"

namespace RenderFixtures {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba& other) const
    {
        return r == other.r && g == other.g && b == other.b && a == other.a;
    }
};

// Printed by GoogleTest in failure messages.
std::ostream& operator<<(std::ostream& out, const Rgba& colour);

// A rectangle at height z from (minX, minY) to (maxX, maxY), textured in one colour
// (a 1x1 texture with nearest filtering, so every fragment has exactly that colour).
osg::ref_ptr<osg::Geode> TexturedRectangle(float minX, float minY, float maxX, float maxY, float z,
                                           const Rgba& colour);

// The pixel at column x, row y (row 0 is the bottom of the view); alpha reads 255 for
// three-channel images.
Rgba PixelAt(const osg::Image& image, int x, int y);

// The 8-bit value a colour channel of the clear colour is stored as.
Rgba ToBytes(const osg::Vec4f& colour);

// Number of pixels that differ from `inside` within columns x0..x1 and rows y0..y1
// (inclusive), or from `outside` anywhere else.
int CountMismatches(const osg::Image& image, int x0, int y0, int x1, int y1, const Rgba& inside,
                    const Rgba& outside);

// The worked example: eye (0, 0, 10) over a unit square at z = 0, view 2 x 2, 100 x 100 pixels.
Vantrel::SRenderToTextureConfig UnitSquareConfig(osg::ref_ptr<osg::Node> scene, bool rgba,
                                                 const osg::Vec4f& clearColor);

// The context kind this run of the renderer tests is for, from VANTREL_TEST_CONTEXT_KIND:
// 1 pixel buffer, 2 hidden window, 3 headless (EGL), 0 (unset) whatever the renderer picks.
int ContextKindUnderTest();

// The context kinds this machine offers now: headless when EGL works, the pixel buffer and the
// hidden window when an X display answers.
std::vector<int> ContextKindsAtHand();

// "pixel buffer", "hidden window" or "headless", for traces.
std::string ContextKindName(int kind);

// Puts the renderer's test hooks back as the run has them: the context kind under test, and
// contexts that come up.
void ResetRendererHooks();

// Destroys the X window behind a window context, as a user or another program might;
// false when the context is no X window.
bool DestroyNativeWindow(osg::GraphicsContext* context);

// Number of top-level windows shown on the display (mapped, on screen); -1 when it cannot be
// opened.
int ViewableWindows(const std::string& displayName);

}  // namespace RenderFixtures
