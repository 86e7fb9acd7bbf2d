// Once-a-second samples of every machine's QEMU process and of host memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/process_table.hpp"
#include "machines/registry.hpp"

namespace machines {

struct VmStats {
    std::optional<std::string> guest_status;
    std::optional<std::chrono::nanoseconds> uptime;
    std::uint64_t rss_bytes = 0;
    float cpu_percent = 0;
};

// Spawns the sampling task the first time it is called; later calls do nothing.
void ensure_stats_task_started();

VmStats stats(const std::string& name);
std::vector<StatSample> history(const std::string& name);
// (used bytes, total bytes); both 0 before the first sample.
std::pair<std::uint64_t, std::uint64_t> host_ram();
std::vector<std::uint64_t> host_ram_history();

// The sampler's state between passes. Each pass appends one host sample and one sample per
// machine record. Only the machines' own processes are re-read: on Linux every process costs a
// read of /proc, and the machines' samples are all a pass uses.
class Sampler {
public:
    void pass();

private:
    platform::ProcessTable table_;
    std::unordered_set<platform::Pid> last_;  // the processes read by the previous pass
};

}  // namespace machines
