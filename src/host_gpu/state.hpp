// The process-wide GPU picture: reader state, sample history and adapter, each behind its own lock
// so the interface thread never waits on the reader for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host_gpu/host_gpu.hpp"

namespace host_gpu {

inline constexpr std::size_t HISTORY_LEN = 180;

class GpuState {
public:
    GpuState();

    // Appends a sample (dropping the oldest beyond HISTORY_LEN), then marks the reader Live.
    void push_sample(GpuSample sample);
    void set_adapter(std::string name, std::uint64_t total_vram_bytes);
    void set_reader_state(ReaderState state);

    HostGpu current() const;
    std::vector<GpuSample> history() const;

private:
    mutable std::mutex state_m_;
    ReaderState state_;
    mutable std::mutex history_m_;
    std::vector<GpuSample> history_;  // oldest first
    mutable std::mutex adapter_m_;
    std::string adapter_name_;
    std::uint64_t total_vram_bytes_ = 0;
};

// The one the program's reader fills and current() and history() read.
GpuState& global_state();

}  // namespace host_gpu
