#include <atomic>
#include <cstdlib>
#include <osg/GraphicsContext>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include "Platform/Platform.h"

// Last: Xlib defines macros (Success, None, ...) that clash with names in other headers.
#include <X11/Xlib.h>

namespace Platform {
namespace {

// The screen the renderer's traits point at: the display named by DISPLAY, read as
// OpenSceneGraph reads it, with a missing display or screen number meaning 0.
osg::GraphicsContext::ScreenIdentifier RenderScreen()
{
    osg::GraphicsContext::ScreenIdentifier screen;
    screen.readDISPLAY();
    screen.setUndefinedScreenDetailsToDefaultScreen();
    return screen;
}

osgViewer::GraphicsWindowX11* AsX11Window(osg::GraphicsContext* context)
{
    return dynamic_cast<osgViewer::GraphicsWindowX11*>(context);
}

// Set by the error handler below while a window query runs.
thread_local bool t_windowQueryFailed = false;

int RecordWindowQueryError(Display*, XErrorEvent*)
{
    t_windowQueryFailed = true;
    return 0;
}

// The MIT-SHM extension's request code on the render screen's server (0: unknown), and the
// handler that errors of other requests go on to.
std::atomic<int> s_sharedMemoryRequest{0};
std::atomic<XErrorHandler> s_handlerBefore{nullptr};

int PassAllButSharedMemoryErrors(Display* display, XErrorEvent* event)
{
    const int sharedMemory = s_sharedMemoryRequest.load();
    if (sharedMemory != 0 && event->request_code == sharedMemory) {
        return 0;
    }
    const XErrorHandler before = s_handlerBefore.load();
    return before != nullptr ? before(display, event) : 0;
}

int SharedMemoryRequestCode()
{
    Display* display = XOpenDisplay(RenderScreen().displayName().c_str());
    if (display == nullptr) {
        return 0;
    }
    int request = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(display, "MIT-SHM", &request, &firstEvent, &firstError)) {
        request = 0;
    }
    XCloseDisplay(display);
    return request;
}

}  // namespace

EDisplayState DisplayState()
{
    // Without DISPLAY there is no display to render on, even if an X server happens to run on :0.
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return EDisplayState::NotNamed;
    }
    Display* display = XOpenDisplay(RenderScreen().displayName().c_str());
    if (display == nullptr) {
        return EDisplayState::CannotOpen;
    }
    XCloseDisplay(display);
    return EDisplayState::Open;
}

bool DisplayAvailable() { return DisplayState() == EDisplayState::Open; }

ScreenSize DesktopSize()
{
    if (!DisplayAvailable()) {
        return {};
    }
    osg::GraphicsContext::WindowingSystemInterface* windowing =
        osg::GraphicsContext::getWindowingSystemInterface();
    if (windowing == nullptr) {
        return {};
    }
    unsigned int width = 0;
    unsigned int height = 0;
    windowing->getScreenResolution(RenderScreen(), width, height);
    return {static_cast<int>(width), static_cast<int>(height)};
}

void QuietenRecoveredDisplayErrors()
{
    if (s_sharedMemoryRequest.load() == 0) {
        s_sharedMemoryRequest = SharedMemoryRequestCode();
    }
    // OpenSceneGraph may set its own handler again with each context: go in front of whichever
    // is there, once.
    const XErrorHandler current = XSetErrorHandler(PassAllButSharedMemoryErrors);
    if (current != PassAllButSharedMemoryErrors) {
        s_handlerBefore = current;
    }
}

bool IsPlatformWindow(osg::GraphicsContext* context)
{
    return AsX11Window(context) != nullptr;
}

bool HideWindow(osg::GraphicsContext* context)
{
    osgViewer::GraphicsWindowX11* window = AsX11Window(context);
    if (window == nullptr || window->getDisplay() == nullptr || window->getWindow() == 0) {
        return false;
    }
    // An unmapped window loses its pixels; the renderer draws into a frame buffer object
    // for that reason, so unmapping only takes the window off the screen.
    XUnmapWindow(window->getDisplay(), window->getWindow());
    XSync(window->getDisplay(), False);
    return true;
}

bool WindowExists(osg::GraphicsContext* context)
{
    osgViewer::GraphicsWindowX11* window = AsX11Window(context);
    if (window == nullptr || window->getDisplay() == nullptr || window->getWindow() == 0) {
        return false;
    }
    // A destroyed window answers the query with BadWindow; catch it instead of letting
    // the process-wide handler report (or, by Xlib's default, exit on) it.
    Display* display = window->getDisplay();
    XSync(display, False);
    t_windowQueryFailed = false;
    XErrorHandler previous = XSetErrorHandler(RecordWindowQueryError);
    XWindowAttributes attributes;
    const Status status = XGetWindowAttributes(display, window->getWindow(), &attributes);
    XSync(display, False);
    XSetErrorHandler(previous);
    return status != 0 && !t_windowQueryFailed;
}

}  // namespace Platform
