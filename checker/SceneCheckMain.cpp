// vantrel-scene-check: reads the scene files its parent names, each under the memory limit given
// as "--memory-mb N", and answers whether each is whole (see Scene/SceneCheck.h). The parent
// enforces the time limit and replaces a checker that crashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif

int main(int argc, char** argv)
{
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
