// Moving one of a machine's backups to the trash, with the UEFI variable store saved beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace machines {

// Refuses anything but a backup of `machine` in the backups folder; the store goes after the disk.
common::Outcome trash_backup_now(const std::string& machine, const std::filesystem::path& backup);
// The same as a job of the machine, so the jobs pane shows what became of it.
std::uint64_t start_backup_trash_job(std::string machine, std::filesystem::path backup);

}  // namespace machines
