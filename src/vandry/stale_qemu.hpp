// Recognising the QEMU processes that run a given disk image, and clearing left-over ones away
// before a launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.hpp"
#include "runtime/task.hpp"

namespace vandry {

// The value of the "file" key in one of QEMU's option lists ("file=a,,b,if=virtio" gives "a,b"),
// the last one when it is given twice; none when the list has no such key.
std::optional<std::string> option_value(std::string_view options, std::string_view key);

// True when the command line opens exactly that disk: a -drive whose file= value is the path, or an
// argument that is the path itself. A path that merely contains the disk's path does not count.
bool runs_disk(const std::vector<std::string>& args, const std::filesystem::path& disk);

// A process of the platform's own QEMU executable (compared component by component).
bool is_system_qemu(const platform::ProcessInfo& p);

// Every running process of the platform's own QEMU executable.
std::vector<platform::ProcessInfo> system_qemus();

// The processes among them that run the disk, lowest process id first.
std::vector<const platform::ProcessInfo*> qemus_on_disk(const std::vector<platform::ProcessInfo>& qemus,
                                                        const std::filesystem::path& disk);

// Kills every QEMU still running the disk from an earlier run and, if there was one, waits until
// the disk is free. Returns how many were killed.
runtime::Task<std::size_t> kill_stale_orphan(std::filesystem::path disk);

// Tries up to `attempts` times, `pause` apart, until nothing holds the disk; true once it is free.
runtime::Task<bool> wait_for_disk_release(std::filesystem::path disk, int attempts = 40,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(250));

}  // namespace vandry
