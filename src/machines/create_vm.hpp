// The "Create VM" job: a new qcow2 disk plus a profile pointing at it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"
#include "vm_profile/new_vm.hpp"

namespace machines {

// Why a machine called `name` may not have that disk: another of the profiles already uses it,
// however either spells the path ("{}'s disk {} is already the disk of {}"). Creation asks before
// anything is made; importing a machine asks the same.
std::optional<std::string> disk_taken_reason(const std::string& name, const std::filesystem::path& disk,
                                             const std::vector<vm_profile::VmProfile>& profiles);

// The job body: the new machine's name, or the error text, is sent on `answer` before the job ends.
tasks::Task<common::Outcome> create_vm(vm_profile::NewVmParams params,
                                         tasks::Sender<common::Result<std::string>> answer);

// Records and runs the job (kind Create, "Create VM", the trimmed name as target).
void start_create_job(vm_profile::NewVmParams params, tasks::Sender<common::Result<std::string>> answer);

}  // namespace machines
