#include "Platform/Platform.h"

namespace Platform {

// Windows ships the label's font itself, where the scene database's font search finds it.
std::string ChineseFontFile() { return {}; }

}  // namespace Platform
