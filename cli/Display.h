#pragma once

#include <CLI/CLI.hpp>

namespace Tool {

// --display NAME: the X display a command uses, as DISPLAY=NAME would name it.
void AddDisplayOption(CLI::App& command);

// Subcommands that open a window (the preview, the extraction) call this first: without an X
// display the library can only fail, so the tool says why instead (raises ToolError).
void RequireDisplay();

// Subcommands that render off screen call this first: the platform the library will render on
// (EGL, or X as DISPLAY and VANTREL_GL choose) must be there, else the tool says what is missing
// and how to mend it (raises ToolError).
void RequireRendering();

// Mesa's software renderer starts a rasteriser thread per processor when its screen is made,
// unless LP_NUM_THREADS says otherwise: a run asked to use `threads` threads (0: every processor)
// asks each rasteriser for its share of them (Platform::RasteriserThreadsFor), before anything
// renders. A value the user set stays.
void BoundRasteriserThreads(unsigned int threads);

}  // namespace Tool
