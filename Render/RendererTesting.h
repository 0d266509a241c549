#pragma once

// Test hooks into the shared off-screen renderer. Internal: not exported from the shared
// library, reachable only from code linked against the static library.

namespace osg {
class GraphicsContext;
}

namespace Vantrel::Testing {

// Makes the next probe settle on this context kind without probing (1 pixel buffer,
// 2 hidden window); 0 restores the real probe. Takes effect at the next rebuild.
void ForceContextKind(int kind);

// Makes every rendering context the renderer creates from now on fail to come up (the
// probe's excepted), until called with false.
void FailContextCreation(bool fail);

// Makes the next `renders` renders, through any renderer, clear to the viewer's default colour
// instead of the configured one, as a render that lost its clear colour does; 0 ends it.
void ClearWithViewerDefault(int renders);

// The context kind the renderer runs with now (0 while not probed).
int ContextKind();

// The shared renderer's graphics context, or null before the first build.
osg::GraphicsContext* RenderingContext();

}  // namespace Vantrel::Testing
