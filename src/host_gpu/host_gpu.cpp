#include "host_gpu/host_gpu.hpp"

namespace host_gpu {

// Placeholder until the reader lands.
void ensure_started() {}

}  // namespace host_gpu
