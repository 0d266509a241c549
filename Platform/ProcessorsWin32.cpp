#include <algorithm>
#include <atomic>
#include <thread>

#include "Platform/Platform.h"

namespace Platform {

namespace {
std::atomic<unsigned int> g_processorCap{0};
}

unsigned int UsableProcessorCount()
{
    const unsigned int cap = g_processorCap.load();
    const unsigned int given = std::max(1u, std::thread::hardware_concurrency());
    return cap > 0 ? std::min(cap, given) : given;
}

unsigned int LimitUsableProcessors(unsigned int most) { return g_processorCap.exchange(most); }

// Windows threads start with the process's affinity, not their creator's.
void RunOnAllUsableProcessors() {}

// The thread's affinity is left as the driver leaves it.
CKeepThreadProcessors::CKeepThreadProcessors() : m_mask{} {}
CKeepThreadProcessors::~CKeepThreadProcessors() = default;

// Names show in a debugger only; the library has no use for them.
void NameThisThread(const char*) {}

}  // namespace Platform
