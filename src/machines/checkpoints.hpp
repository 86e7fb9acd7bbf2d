// Taking, reverting and deleting checkpoints: live through the monitor while QEMU runs, on the
// image with the disk tool while the machine is stopped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tasks/task.hpp"
#include "machines/disk_tool.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

inline constexpr std::size_t MAX_CHECKPOINT_NAME = 60;
// 1 to MAX_CHECKPOINT_NAME bytes of ASCII letters, digits, "-", "_" and ".".
bool is_valid_checkpoint_name(std::string_view name);

// Digits alone, perhaps after one "-": QEMU looks a name up as a checkpoint ID first, and IDs are
// numbers, so a new checkpoint is never given such a name.
bool looks_like_checkpoint_id(std::string_view name);

// The side file beside a disk that records each live checkpoint's guest RAM size:
// "{disk}.checkpoint-ram.json". It belongs to the disk: deleted, moved or kept with it.
std::filesystem::path ram_record_path(const std::filesystem::path& disk);

tasks::Task<common::Outcome> snapshot_create(vm_profile::VmProfile profile, std::string name);
// Both act on the entry with the snapshot's ID and name, or, when it carries no ID, on the only
// entry of its name.
tasks::Task<common::Outcome> snapshot_revert(vm_profile::VmProfile profile, Snapshot snapshot);
tasks::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, Snapshot snapshot);
tasks::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, std::string name);

}  // namespace machines
