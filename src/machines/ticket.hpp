// SPICE one-time passwords.
#pragma once

#include <string>

namespace machines {

// 24 characters drawn uniformly from A-Z, a-z and 0-9 with the system's secure random source.
std::string mint_spice_ticket();

}  // namespace machines
