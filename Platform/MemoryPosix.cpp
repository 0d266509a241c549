#include <malloc.h>

#include "Platform/Platform.h"

namespace Platform {

// glibc's malloc_trim returns the free pages of every arena, not only the top of the main heap.
void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace Platform
