#include <algorithm>
#include <thread>

#include "Platform/Platform.h"

namespace Platform {

unsigned int UsableProcessorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Windows threads start with the process's affinity, not their creator's.
void RunOnAllUsableProcessors() {}

}  // namespace Platform
