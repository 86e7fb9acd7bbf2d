// Keeping a running machine's status true to its QEMU process, and explaining why QEMU ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tasks/task.hpp"

namespace machines {

enum class QemuExit {
    Exited,       // our child ended; the exit code says how
    AdoptedGone,  // an adopted process is no longer there
    NoHandle,     // nothing to watch it by
};

// Checks every 3 seconds until the machine is no longer running; marks it Failed with the
// explanation when QEMU went away on its own.
tasks::Task<void> watch_health(std::string name);

// The whole QEMU standard-error log of the machine, or none when it cannot be read as UTF-8 text.
std::optional<std::string> tail_qemu_stderr(const std::string& name);

// One message saying how QEMU ended and what its log says about why.
std::string explain_qemu_exit(std::string_view log, QemuExit outcome, int exit_code);

}  // namespace machines
