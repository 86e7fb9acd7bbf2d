#include "vandry/launch.hpp"

namespace vandry {

// Placeholder until the QEMU launch lands: every start fails with a clear message.
runtime::Task<common::Result<platform::Child>> spawn_qemu(vm_profile::VmProfile) {
    co_return common::err("starting machines is not available in this build yet");
}

}  // namespace vandry
