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

// Checks every 3 seconds until the machine is no longer running; when QEMU went away on its own,
// marks it Stopped with GUEST_POWERED_OFF if the guest powered itself off, else Failed with the
// explanation.
tasks::Task<void> watch_health(std::string name);

// The whole QEMU standard-error log of the machine, or none when it cannot be read as UTF-8 text.
std::optional<std::string> tail_qemu_stderr(const std::string& name);

// The note a machine keeps after its guest powered itself off: a normal end, not a failure.
inline constexpr const char* GUEST_POWERED_OFF = "the guest powered itself off";

// QEMU exited 0 and its log does not say it was ended by a signal (QEMU exits 0 on SIGTERM too,
// writing "terminating on signal 15 ...").
bool guest_powered_off(std::string_view log, QemuExit outcome, int exit_code);

// One message saying how QEMU ended and what its log says about why.
std::string explain_qemu_exit(std::string_view log, QemuExit outcome, int exit_code);

}  // namespace machines
