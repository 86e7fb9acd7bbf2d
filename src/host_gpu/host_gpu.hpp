// The host GPU counter reader: utilisation and dedicated video memory, once a second, from a
// long-lived PowerShell process reading the Windows performance counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_gpu {

struct ReaderState {
    enum class Kind { Warming, Live, Unavailable };
    Kind kind = Kind::Warming;
    std::string message;  // Unavailable only
    bool operator==(const ReaderState&) const = default;
};

struct GpuSample {
    std::uint64_t dedicated_bytes = 0;
    float busy_percent = 0;
    bool operator==(const GpuSample&) const = default;
};

struct HostGpu {
    std::string adapter_name;
    ReaderState reader_state;
    std::uint64_t total_vram_bytes = 0;
    std::uint64_t dedicated_bytes = 0;
    float busy_percent = 0;
};

// Spawns the reader task the first time it is called; later calls do nothing.
void ensure_started();
HostGpu current();
std::vector<GpuSample> history();

// What this platform's counters are called in messages: "Windows GPU performance counters",
// "GPU counters".
const char* system_counters_name();

}  // namespace host_gpu
