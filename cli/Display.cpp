#include "Display.h"

#include <cstdlib>
#include <string>

#include "Command.h"
#include "Platform/Platform.h"

namespace Tool {

void RequireDisplay()
{
    switch (Platform::DisplayState()) {
    case Platform::EDisplayState::NotNamed:
        throw ToolError("rendering needs an X display (such as Xvfb), and DISPLAY is not set");
    case Platform::EDisplayState::CannotOpen:
        throw ToolError(std::string("rendering needs an X display (such as Xvfb), and display ") +
                        std::getenv("DISPLAY") + " cannot be opened");
    case Platform::EDisplayState::Open:
        break;
    }
}

}  // namespace Tool
