#include "host_gpu/host_gpu.hpp"

namespace host_gpu {

// Placeholder until the reader lands: it stays warming up.
void ensure_started() {}
HostGpu current() { return {}; }
std::vector<GpuSample> history() { return {}; }

}  // namespace host_gpu
