#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

// glibc keeps freed blocks inside its heaps; trimming also returns whole free pages in their middle.
void release_free_memory() { (void)malloc_trim(0); }

}  // namespace platform
