// The process's own memory.
#pragma once

namespace platform {

// Hands memory the allocator holds but no longer uses back to the system, after a phase that
// allocated a lot for a short time (building the font atlas, say).
void release_free_memory();

}  // namespace platform
