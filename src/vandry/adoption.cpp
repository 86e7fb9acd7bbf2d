#include "vandry/adoption.hpp"

namespace vandry {

// Placeholder until adoption lands.
runtime::Task<void> poll_background(std::vector<vm_profile::VmProfile>) { co_return; }

}  // namespace vandry
