#include <malloc.h>

#include "Platform/Platform.h"

namespace Platform {

void ReleaseFreedMemory() { _heapmin(); }

}  // namespace Platform
