// "Delete Machine…": the profile always, the machine's runtime files with it, and its disk image
// only when asked and only into the trash. Backups are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Why the disk image may not be deleted with the machine, or none: it must be a plain file (not a
// link) inside the machines folder, outside its backups, profiles and shared folders, and no other
// profile's disk. Whatever a profile says, no other file can be reached this way.
std::optional<std::string> disk_delete_refusal(const vm_profile::VmProfile& p,
                                               const std::vector<vm_profile::VmProfile>& all);

// The machine's runtime files: its monitor socket, QEMU's log, the SPICE password file and the
// viewer file. Only names inside the runtime folder; none for a name that would leave it.
std::vector<std::filesystem::path> runtime_files(const std::string& name);

// The files beside the disk that belong to it, each with the text naming it: the UEFI variable
// store, the TPM state folder and the checkpoint RAM record, whether or not they exist (and
// whatever the firmware now, since a machine switched back to UEFI finds its store again). They go
// to the trash with the disk and stay when the disk stays.
std::vector<std::pair<std::string, std::filesystem::path>> disk_side_files(const vm_profile::VmProfile& p);

// What the confirmation lists, line by line, for the choice made in it.
struct DeleteSummary {
    std::vector<std::string> removed;
    std::vector<std::string> kept;
};
// `disk_size` is the image's size on the host as shown ("1.5 GB"); `backups` how many backups of
// the machine the backups folder holds.
DeleteSummary delete_summary(const vm_profile::VmProfile& p, bool with_disk, const std::string& disk_size,
                             std::size_t backups);

// The job body. `before` is the job list seen when the delete was asked for: a job of this machine
// in it, or QEMU having the machine, refuses everything. With `with_disk` the disk goes to the
// trash first; if it cannot, nothing else is deleted.
tasks::Task<common::Outcome> delete_machine(vm_profile::VmProfile p, bool with_disk, std::vector<jobs::Job> before);

// Records and runs the "Delete VM" job (kind Delete, the machine's name as target).
std::uint64_t start_delete_job(vm_profile::VmProfile p, bool with_disk);

}  // namespace machines
