// What the counter script prints and how its lines are read: one "ADAPTER <bytes> <name>" line,
// then one "S <tenths of a percent> <dedicated bytes>" line a second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "host_gpu/host_gpu.hpp"

namespace host_gpu {

class GpuState;

// The PowerShell script the reader runs, exactly as passed after "-Command".
std::string_view counter_script();

struct AdapterLine {
    std::string name;
    std::uint64_t total_vram_bytes = 0;
    bool operator==(const AdapterLine&) const = default;
};

struct IgnoredLine {
    bool operator==(const IgnoredLine&) const = default;
};

using Line = std::variant<IgnoredLine, GpuSample, AdapterLine>;

Line parse_line(std::string_view line);
// Records what the line says; ignored lines change nothing.
void apply_line(GpuState& state, const Line& line);

}  // namespace host_gpu
