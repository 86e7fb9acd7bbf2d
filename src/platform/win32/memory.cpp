#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

// The C runtime's heap returns what it can of its free pages to the system.
void release_free_memory() { (void)_heapmin(); }

}  // namespace platform
