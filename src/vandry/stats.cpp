#include "vandry/stats.hpp"

namespace vandry {

// Placeholder until the sampler lands: no samples are taken.
void ensure_stats_task_started() {}
VmStats stats(const std::string&) { return {}; }
std::vector<StatSample> history(const std::string&) { return {}; }
std::pair<std::uint64_t, std::uint64_t> host_ram() { return {0, 0}; }
std::vector<std::uint64_t> host_ram_history() { return {}; }

}  // namespace vandry
