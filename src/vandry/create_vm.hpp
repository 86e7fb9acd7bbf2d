// The "Create VM" job: a new qcow2 disk plus a profile pointing at it.
#pragma once

#include <string>

#include "common/result.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "vm_profile/new_vm.hpp"

namespace vandry {

// The job body: the new machine's name, or the error text, is sent on `answer` before the job ends.
runtime::Task<common::Outcome> create_vm(vm_profile::NewVmParams params,
                                         runtime::Sender<common::Result<std::string>> answer);

// Records and runs the job (kind Create, "Create VM", the trimmed name as target).
void start_create_job(vm_profile::NewVmParams params, runtime::Sender<common::Result<std::string>> answer);

}  // namespace vandry
