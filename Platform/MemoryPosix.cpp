#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "Platform/Platform.h"

namespace Platform {
namespace {

// The limit in a control group's file ("max" or a number far past the machine for none), 0 when
// the file is not there or says no limit.
std::uint64_t ControlGroupLimit(const char* path)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// glibc's malloc_trim returns the free pages of every arena, not only the top of the main heap.
void ReleaseFreedMemory() { malloc_trim(0); }

void LimitAllocatorArenas(unsigned int arenas)
{
#ifdef M_ARENA_MAX
    if (arenas > 0) {
        mallopt(M_ARENA_MAX, static_cast<int>(arenas));
    }
#else
    (void)arenas;
#endif
}

std::uint64_t UsableMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    std::uint64_t usable = pages > 0 && pageSize > 0
                               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                               : 0;
    // cgroup v2, then v1; v1 writes a huge number for no limit, which the minimum discards.
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const std::uint64_t limit = ControlGroupLimit(path);
        if (limit > 0) {
            usable = usable > 0 ? std::min(usable, limit) : limit;
        }
    }
    return usable;
}

}  // namespace Platform
