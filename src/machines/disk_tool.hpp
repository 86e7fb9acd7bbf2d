// The disk image tool (qemu-img): capacities, checkpoint lists and the formatting they need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

struct DiskInfo {
    std::uint64_t virtual_size = 0;
    std::uint64_t actual_size = 0;
    bool operator==(const DiskInfo&) const = default;
};

struct Snapshot {
    std::string name;
    std::string created;  // format_epoch_utc of its creation time
    std::uint64_t vm_state_size = 0;
    std::string id;       // QEMU's number for it, unique in the image; empty when the tool reports none
    bool operator==(const Snapshot&) const = default;
};

// qemu-img's JSON output as one document, or the parser's own message.
common::Result<nlohmann::json> parse_info_json(std::string_view text);

// Where the disk tool is, or why it cannot be run ("qemu-img not found at …").
common::Result<std::filesystem::path> qemu_img_program();

// Runs qemu-img with the arguments; its standard output on success, else the error text.
tasks::Task<common::Result<std::string>> run_qemu_img(std::vector<std::string> args);

tasks::Task<common::Result<DiskInfo>> disk_info(vm_profile::VmProfile profile);
common::Result<DiskInfo> parse_disk_info(std::string_view json_text);
tasks::Task<common::Result<std::vector<Snapshot>>> list_snapshots(vm_profile::VmProfile profile);
common::Result<std::vector<Snapshot>> parse_snapshot_list(std::string_view json_text);

tasks::Receiver<common::Result<DiskInfo>> spawn_disk_info(vm_profile::VmProfile profile);
tasks::Receiver<common::Result<std::vector<Snapshot>>> spawn_snapshot_list(vm_profile::VmProfile profile);

std::string format_epoch_utc(std::int64_t seconds);
std::string format_bytes_short(std::uint64_t bytes);

}  // namespace machines
