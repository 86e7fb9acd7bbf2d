// "Clone Machine…": a stopped machine's disk copied sparsely to a new machine of its own.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// The clone's profile: the source's hardware, a disk of its own named after the new machine, the
// next free port slot, and notes "cloned from {source}". Forwarded ports and automatic start are
// not carried over, since the two machines could not both have them. Fails only when no port
// slot is left.
common::Result<vm_profile::VmProfile> cloned_profile(const vm_profile::VmProfile& source, const std::string& name);

// The job body. The copy runs under a read hold on the source's disk, onto a claimed owner-only
// file; a failure or a cancel leaves neither a disk nor a profile. The new name (or the error) is
// sent on `answer` before the job ends. `before` is the job list seen when the job was asked for.
tasks::Task<common::Outcome> clone_machine(vm_profile::VmProfile source, std::string name,
                                           std::vector<jobs::Job> before, jobs::ControlPtr control,
                                           tasks::Sender<common::Result<std::string>> answer);

// Records and runs the cancellable "Clone VM" job (kind Clone, the source's name as target).
std::uint64_t start_clone_job(vm_profile::VmProfile source, std::string name,
                              tasks::Sender<common::Result<std::string>> answer);

}  // namespace machines
