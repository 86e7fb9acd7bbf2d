// The host GPU counter reader: utilisation and dedicated video memory, once a second.
#pragma once

namespace host_gpu {

// Spawns the reader task the first time it is called; later calls do nothing.
void ensure_started();

}  // namespace host_gpu
