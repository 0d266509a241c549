#include "Platform/Platform.h"

namespace Platform {

// Linux consoles take UTF-8, the encoding the texts are kept in.
std::string ToConsoleEncoding(const std::string& utf8)
{
    return utf8;
}

}  // namespace Platform
