// The CPU models the installed QEMU knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace machines {

// Runs QEMU's "-cpu help" and waits for it; never empty ("qemu64", "host" when QEMU cannot tell).
std::vector<std::string> list_cpu_models();
// The model names in QEMU's help text, in order (empty when there is no list).
std::vector<std::string> parse_cpu_models(std::string_view help_text);

}  // namespace machines
