#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "Platform/Platform.h"

namespace Platform {
namespace {

struct SProcessorMask {
    cpu_set_t set;
    bool known = false;
};

// Taken while the library loads, before anything has rendered: Mesa pins the thread that
// renders to one processor on some machines, and every thread that thread starts inherits it.
SProcessorMask ReadLoadTimeMask()
{
    SProcessorMask mask;
    CPU_ZERO(&mask.set);
    mask.known = sched_getaffinity(0, sizeof mask.set, &mask.set) == 0 && CPU_COUNT(&mask.set) > 0;
    return mask;
}

const SProcessorMask g_loadTimeMask = ReadLoadTimeMask();

std::atomic<unsigned int> g_processorCap{0};

unsigned int GivenProcessorCount()
{
    if (g_loadTimeMask.known) {
        return static_cast<unsigned int>(CPU_COUNT(&g_loadTimeMask.set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned int UsableProcessorCount()
{
    const unsigned int cap = g_processorCap.load();
    const unsigned int given = GivenProcessorCount();
    return cap > 0 ? std::min(cap, given) : given;
}

unsigned int LimitUsableProcessors(unsigned int most) { return g_processorCap.exchange(most); }

void RunOnAllUsableProcessors()
{
    if (g_loadTimeMask.known) {
        // A refusal leaves the thread where it was: slower, never wrong.
        sched_setaffinity(0, sizeof g_loadTimeMask.set, &g_loadTimeMask.set);
    }
}

CKeepThreadProcessors::CKeepThreadProcessors()
{
    static_assert(sizeof(cpu_set_t) <= sizeof m_mask, "a thread's affinity mask fits the kept bytes");
    cpu_set_t set;
    m_kept = sched_getaffinity(0, sizeof set, &set) == 0;
    if (m_kept) {
        std::memcpy(m_mask, &set, sizeof set);
    }
}

CKeepThreadProcessors::~CKeepThreadProcessors()
{
    if (m_kept) {
        cpu_set_t set;
        std::memcpy(&set, m_mask, sizeof set);
        // A refusal leaves the thread where the driver put it: slower, never wrong.
        sched_setaffinity(0, sizeof set, &set);
    }
}

void NameThisThread(const char* name)
{
    char kept[16] = {};
    for (std::size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) {
        kept[i] = name[i];
    }
    pthread_setname_np(pthread_self(), kept);
}

}  // namespace Platform
