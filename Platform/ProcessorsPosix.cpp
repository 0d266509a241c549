#include <sched.h>

#include <algorithm>
#include <thread>

#include "Platform/Platform.h"

namespace Platform {

// A process started under taskset or in a limited container may use fewer threads than the
// machine has; sched_getaffinity tells, the hardware count is the fall-back.
unsigned int UsableProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned int>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace Platform
