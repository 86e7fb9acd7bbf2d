// The Linux counters: the display adapter found under the kernel's device folders, the amdgpu
// driver's counter files, and the lines nvidia-smi prints once a second. Nothing here needs root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host_gpu/host_gpu.hpp"
#include "platform/process.hpp"

namespace host_gpu {

struct Adapter {
    std::filesystem::path device;  // <root>/class/drm/cardN/device
    std::string driver;            // the bound driver's name; empty when none is bound
    std::string name;
    std::string pci_address;  // "0000:01:00.0" when the device folder is named so; else empty
    bool operator==(const Adapter&) const = default;
};

// The adapter the counters come from: the lowest-numbered card driven by amdgpu or nvidia, else
// the lowest-numbered card, so a laptop's integrated GPU does not hide its discrete one. The
// error is the reader's Unavailable message.
common::Result<Adapter> find_adapter(const std::filesystem::path& sysfs_root);

// The Unavailable message for an adapter whose driver has no counters this program can read.
std::string no_counters_message(const Adapter& adapter);

struct CounterReading {
    GpuSample sample;
    std::uint64_t total_vram_bytes = 0;
    bool operator==(const CounterReading&) const = default;
};

// amdgpu's three counter files, gpu_busy_percent, mem_info_vram_used and mem_info_vram_total,
// opened at the first reading and read again from their start at each one after: opening them
// afresh every second costs more than all the rest the reader does.
class AmdgpuFiles {
public:
    static constexpr std::uint64_t FOLDER_CHECK_EVERY = 5;

    explicit AmdgpuFiles(std::filesystem::path device);
    ~AmdgpuFiles();
    AmdgpuFiles(const AmdgpuFiles&) = delete;
    AmdgpuFiles& operator=(const AmdgpuFiles&) = delete;

    // A file that cannot be read or does not hold a value in range gives a message naming it; a
    // device folder that is gone (the card unplugged) gives one too.
    common::Result<CounterReading> read();

private:
    common::Result<std::uint64_t> counter(std::size_t which, std::uint64_t max, std::string_view unit);

    std::filesystem::path device_;
    std::FILE* files_[3] = {nullptr, nullptr, nullptr};
    std::optional<std::uint64_t> total_;
    std::uint64_t readings_ = 0;
};

// One reading with the files opened for it alone.
common::Result<CounterReading> read_amdgpu(const std::filesystem::path& device);

// The nvidia-smi query loop for the adapter: utilization, used and total memory, name, once a
// second, with no header and no units.
platform::Command nvidia_smi_command(const Adapter& adapter);

struct NvidiaLine {
    CounterReading reading;
    std::string name;
    bool operator==(const NvidiaLine&) const = default;
};

// None for a blank line; an error, the message that ends the run, for any other line that is not
// four fields of counters.
common::Result<std::optional<NvidiaLine>> parse_nvidia_line(std::string_view line);

}  // namespace host_gpu
