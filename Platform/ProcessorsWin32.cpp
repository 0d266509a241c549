#include <algorithm>
#include <thread>

#include "Platform/Platform.h"

namespace Platform {

unsigned int UsableProcessorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace Platform
