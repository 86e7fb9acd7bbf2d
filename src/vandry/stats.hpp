// Once-a-second samples of every machine's QEMU process and of host memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vandry/registry.hpp"

namespace vandry {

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

}  // namespace vandry
