#include "Display.h"

#include <cstdlib>
#include <string>

#include "Command.h"

// Last: Xlib defines macros (Success, None, ...) that clash with names in other headers.
#include <X11/Xlib.h>

namespace Tool {

void RequireDisplay()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        throw ToolError("rendering needs an X display (such as Xvfb), and DISPLAY is not set");
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw ToolError(std::string("rendering needs an X display (such as Xvfb), and display ") + name +
                        " cannot be opened");
    }
    XCloseDisplay(display);
}

}  // namespace Tool
