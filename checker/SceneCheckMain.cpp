// vantrel-scene-check: reads the scene files its parent names, each under the memory limit given
// as "--memory-mb N", and answers whether each is whole (see Scene/SceneCheck.h). The parent
// enforces the time limit and replaces a checker that crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Platform.h"
#include "Scene/SceneCheck.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer reserves terabytes of address space for its shadow memory, so an address-space
// limit would refuse every allocation; the sanitizer's own resident-memory limit stands in, and
// an allocation it cannot serve is thrown as std::bad_alloc, as without it.
constexpr bool kAddressSpaceCanBeLimited = false;
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:hard_rss_limit_mb=2048:detect_leaks=0";
}
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1:report_bugs=0"; }
constexpr bool kCheckHeapBlocks = false;
#else
constexpr bool kAddressSpaceCanBeLimited = true;
// A reader that writes past a block it allocated need not crash at once: the host, reading the
// same bytes, would crash later. glibc's checking allocator keeps a guard after every block and
// ends the checker when a freed block's guard is broken, so such a file is found while it is
// checked. The sanitizers find the same on their own.
constexpr bool kCheckHeapBlocks = true;
#endif

namespace {

constexpr const char* kHeapCheckVariable = "MALLOC_CHECK_";

void RestartWithCheckedHeap(char** argv)
{
    if (std::getenv(kHeapCheckVariable) != nullptr) {
        return;
    }
    ::setenv(kHeapCheckVariable, "3", 1);
    const char* preloaded = std::getenv("LD_PRELOAD");
    const std::string preload =
        std::string("libc_malloc_debug.so.0") + (preloaded ? std::string(" ") + preloaded : "");
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Without it the checker still runs, finding only what crashes at once.
}

}  // namespace

int main(int argc, char** argv)
{
    if constexpr (kCheckHeapBlocks) {
        RestartWithCheckedHeap(argv);
    }
    std::uint64_t memoryMegabytes = Vantrel::kCheckMemoryBytes >> 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--memory-mb") == 0) {
            memoryMegabytes = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    if (kAddressSpaceCanBeLimited && memoryMegabytes > 0) {
        Platform::LimitAddressSpace(memoryMegabytes << 20);
    }
    return Vantrel::ServeSceneChecks();
}
