// libFuzzer entry point: the image readers on arbitrary texture file contents.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VantrelFuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    VantrelFuzz::AbortOnBrokenPromise(VantrelFuzz::FuzzImageReader(data, size));
    return 0;
}
