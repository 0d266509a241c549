#include "Display.h"

#include <cstdlib>
#include <string>

#include "Command.h"
#include "Platform/Platform.h"

namespace Tool {
namespace {

// Both ways to get a render going, for every message that says none can be had.
const char* const kRenderingRemedies =
    "install Mesa's EGL driver (Debian libegl-mesa0) to render with no X server, "
    "or set DISPLAY to an X display (such as Xvfb)";

std::string DisplayName()
{
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

void RequireHeadlessRendering()
{
    std::string problem;
    if (Platform::HeadlessRenderingAvailable(&problem)) {
        return;
    }
    const bool forced = Platform::RequestedRenderPlatform() == Platform::ERenderPlatformRequest::Headless;
    throw ToolError(std::string("cannot render: ") + (forced ? "VANTREL_GL=egl asks for EGL, and " : "") +
                    problem +
                    (forced ? "; install Mesa's EGL driver (Debian libegl-mesa0), or unset "
                              "VANTREL_GL and set DISPLAY to an X display (such as Xvfb)"
                            : std::string("; ") + kRenderingRemedies));
}

void RequireDisplayRendering()
{
    switch (Platform::DisplayState()) {
        case Platform::EDisplayState::NotNamed:
            throw ToolError(
                "cannot render: VANTREL_GL=x11 asks for an X display, and DISPLAY is not set; set DISPLAY "
                "to an X display (such as Xvfb), or unset VANTREL_GL to render through EGL");
        case Platform::EDisplayState::CannotOpen:
            throw ToolError(
                "cannot render: X display " + DisplayName() +
                " cannot be opened; start it (or another, such as Xvfb), or unset DISPLAY to render "
                "through EGL with no X server");
        case Platform::EDisplayState::Open:
            break;
    }
}

}  // namespace

void RequireDisplay()
{
    switch (Platform::DisplayState()) {
        case Platform::EDisplayState::NotNamed:
            throw ToolError("this window needs an X display (such as Xvfb), and DISPLAY is not set");
        case Platform::EDisplayState::CannotOpen:
            throw ToolError("this window needs an X display (such as Xvfb), and display " + DisplayName() +
                            " cannot be opened");
        case Platform::EDisplayState::Open:
            break;
    }
}

void RequireRendering()
{
    if (Platform::RequestedRenderPlatform() == Platform::ERenderPlatformRequest::Unknown) {
        throw ToolError(std::string("VANTREL_GL must be egl or x11, not ") + std::getenv("VANTREL_GL"));
    }
    if (Platform::ChosenRenderPlatform() == Platform::ERenderPlatform::Headless) {
        RequireHeadlessRendering();
    } else {
        RequireDisplayRendering();
    }
}

void BoundRasteriserThreads(unsigned int threads)
{
    const unsigned int processors = threads > 0 ? threads : Platform::UsableProcessorCount();
    Platform::SetEnvironmentDefault("LP_NUM_THREADS", std::to_string(Platform::RasteriserThreadsFor(
                                                          processors, Platform::ChosenRenderPlatform())));
}

}  // namespace Tool
