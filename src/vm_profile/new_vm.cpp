#include "vm_profile/new_vm.hpp"

namespace vm_profile {

// Placeholder until machine creation lands.
common::Result<VmProfile> new_profile(const NewVmParams&) { return common::err("not available yet"); }

}  // namespace vm_profile
