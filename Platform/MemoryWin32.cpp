#include <malloc.h>
#define NOMINMAX
#include <windows.h>

#include "Platform/Platform.h"

namespace Platform {

void ReleaseFreedMemory() { _heapmin(); }

// The Windows heap has no per-thread arenas to bound.
void LimitAllocatorArenas(unsigned int) {}

std::uint64_t UsableMemoryBytes()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) ? static_cast<std::uint64_t>(status.ullTotalPhys) : 0;
}

}  // namespace Platform
