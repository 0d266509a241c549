/*
 * Checks, before any work begins, that the display or rendering platform a command needs is there,
 * and raises a ToolError naming the cause and the remedies when it is not. The checks share state
 * through the process environment: --display writes DISPLAY while the command line is parsed, and
 * they read it afterwards, so they belong in a command's callback. A window needs an X display,
 * while off-screen rendering may go through EGL or X, which is why the two public checks differ.
 * The rasteriser thread limit also travels through the environment and must be set before the
 * first render.
 */
#include "Display.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Command.h"
#include "Platform/Platform.h"

namespace Tool {
namespace {

// Both ways to get a render going, for every message that says none can be had.
const char* const kRenderingRemedies =
    "install Mesa's EGL driver (Debian libegl-mesa0) to render with no X server, "
    "or set DISPLAY to an X display (such as Xvfb)";

// Whether `program` is an executable file in one of PATH's folders.
bool OnPath(const std::string& program)
{
    // An unset PATH becomes an empty list, so the loop never runs and the program counts as not
    // found.
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry means the current folder: "/usr/bin::/bin" tries "./xvfb-run"
        // between the two named folders.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// How to get a virtual X display: xvfb-run where it is installed, else the package that has it.
std::string VirtualDisplayRemedy()
{
    return OnPath("xvfb-run") ? "run the command under a virtual display with xvfb-run -a"
                              : "install Debian's xvfb package and run the command under a virtual display "
                                "with xvfb-run -a";
}

std::string DisplayName()
{
    // A std::string cannot be built from a null pointer, so an unset DISPLAY becomes an empty name
    // in the message.
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

void RequireHeadlessRendering()
{
    std::string problem;
    if (Platform::HeadlessRenderingAvailable(&problem)) {
        return;
    }
    // With VANTREL_GL=egl, setting DISPLAY alone would not switch the run to X, so the forced
    // remedy also says to unset VANTREL_GL.
    const bool forced = Platform::RequestedRenderPlatform() == Platform::ERenderPlatformRequest::Headless;
    throw ToolError(std::string("cannot render: ") + (forced ? "VANTREL_GL=egl asks for EGL, and " : "") +
                    problem +
                    (forced ? "; install Mesa's EGL driver (Debian libegl-mesa0), or unset "
                              "VANTREL_GL and set DISPLAY to an X display (such as Xvfb)"
                            : std::string("; ") + kRenderingRemedies));
}

void RequireDisplayRendering()
{
    // X rendering with no DISPLAY comes about when VANTREL_GL=x11 asks for it, hence the wording
    // of the first case. The second case can also be reached through DISPLAY alone, so its remedy
    // covers both variables.
    switch (Platform::DisplayState()) {
        case Platform::EDisplayState::NotNamed:
            throw ToolError(
                "cannot render: VANTREL_GL=x11 asks for an X display, and DISPLAY is not set; "
                "give --display NAME (or set DISPLAY) for a running X server, " +
                VirtualDisplayRemedy() + ", or set VANTREL_GL=egl to render through EGL");
        case Platform::EDisplayState::CannotOpen:
            throw ToolError("cannot render: X display " + DisplayName() +
                            " cannot be opened (is its X server running?); give --display NAME for one that "
                            "runs, " +
                            VirtualDisplayRemedy() +
                            ", or unset DISPLAY (and VANTREL_GL, or set it to egl) to render through EGL "
                            "with no X server");
        case Platform::EDisplayState::Open:
            break;
    }
}

}  // namespace

void RequireDisplay()
{
    // Unlike the off-screen check, neither message offers EGL, because a window cannot be shown
    // without an X server.
    switch (Platform::DisplayState()) {
        case Platform::EDisplayState::NotNamed:
            throw ToolError(
                "this window needs an X display, and DISPLAY is not set; give --display NAME (or set "
                "DISPLAY) for a running X server, or " +
                VirtualDisplayRemedy());
        case Platform::EDisplayState::CannotOpen:
            throw ToolError("this window needs an X display, and display " + DisplayName() +
                            " cannot be opened (is its X server running?); give --display NAME for one that "
                            "runs, or " +
                            VirtualDisplayRemedy());
        case Platform::EDisplayState::Open:
            break;
    }
}

void RequireRendering()
{
    // An unrecognised VANTREL_GL is refused before the platform is chosen, so a mistyped value is
    // reported as such and not as a missing driver or display.
    if (Platform::RequestedRenderPlatform() == Platform::ERenderPlatformRequest::Unknown) {
        throw ToolError(std::string("VANTREL_GL must be egl or x11, not ") + std::getenv("VANTREL_GL"));
    }
    if (Platform::ChosenRenderPlatform() == Platform::ERenderPlatform::Headless) {
        RequireHeadlessRendering();
    } else {
        RequireDisplayRendering();
    }
}

void AddDisplayOption(CLI::App& command)
{
    // The function runs during parsing and overwrites an inherited DISPLAY (the final 1 of
    // setenv). Turning extra arguments off keeps the option to one value, leaving the next word to
    // the command's own arguments.
    command
        .add_option_function<std::string>(
            "--display", [](const std::string& name) { setenv("DISPLAY", name.c_str(), 1); },
            "NAME: the X display to use, such as :0, in place of the DISPLAY variable")
        ->allow_extra_args(false);
}

void BoundRasteriserThreads(unsigned int threads)
{
    // Zero stands for the usable processors here, so the share below is worked out from a real
    // count.
    const unsigned int processors = threads > 0 ? threads : Platform::UsableProcessorCount();
    Platform::SetEnvironmentDefault("LP_NUM_THREADS", std::to_string(Platform::RasteriserThreadsFor(
                                                          processors, Platform::ChosenRenderPlatform())));
}

}  // namespace Tool
