// The options that answer and end at once, --help and --version: looked at before anything else,
// so they work without a display and while another copy runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class InfoRequest { None, Help, Version };

// The first --help (or -h) or --version on the command line (args[0] is the program). The word
// after --start is the name of a machine, never an option.
InfoRequest info_request(const std::vector<std::string>& args);

// "Vandry 0.9.0 (git abc1234)"; without the part in brackets when built outside a git checkout.
// Written at build time (cmake/version.cmake).
std::string_view version_text();

// What --help prints: usage, the options, where the machines live.
std::string help_text();

}  // namespace app
