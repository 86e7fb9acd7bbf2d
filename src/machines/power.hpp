// Starting and shutting down a machine. Both return at once; the work runs as a job.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Nothing happens for a machine that is starting, running or shutting down; otherwise it is
// marked Starting before this returns and a "Start VM" job launches it. The job succeeds (status
// Running) once QEMU's monitor answers; QEMU exiting first fails it with the exit explanation, and
// a guest QEMU has already stopped fails it with why (QEMU then runs on, the status saying so).
// Under the host's rule a UEFI machine the hypervisor cannot run is started once more under
// software emulation, and the job says so.
void start(vm_profile::VmProfile profile);
// Nothing happens for a machine that is stopped or failed; otherwise it is marked ShuttingDown
// and a "Shut down VM" job presses the guest's power button and waits, without end, for it to
// power off: after ACPI_PATIENCE the status says it is overdue (and at once when the guest does
// not listen to the button), and only force_off, the user's word, ends QEMU without the guest.
// An ending other than the guest's own power-off is reported Warned. The job first waits for the
// machine's running checkpoint or backup (a live backup too: it is finished, not thrown away, and
// the jobs pane's Cancel ends it sooner if the user would rather not wait; the guest runs on
// meanwhile); a monitor that is only slow to answer is tried again, never killed for it, and one
// that stays silent past MONITOR_PATIENCE leaves QEMU running (status Running, job failed). Only
// a monitor nobody can connect to leads to the forced stop: QEMU is asked to end, and killed only
// when it is still there after END_GRACE.
void stop(const std::string& name);

// Cuts the running shut-down's wait for the guest short (nothing happens unless the machine is
// shutting down): the monitor's "quit", then QEMU is asked to end and killed after END_GRACE. The
// guest gets no chance to save anything.
void force_off(const std::string& name);

// A "Restart VM" job for a running machine (nothing happens otherwise): QEMU is ended without
// the guest's say (meant for a guest QEMU stopped, which cannot shut down), then started anew with
// the given profile.
void restart(vm_profile::VmProfile profile);

// A "Resume VM" job letting a running machine's paused guest go on (nothing happens unless the
// machine is running).
void resume(const std::string& name);
// The guest's run state says its processors are stopped: paused, or left so by a failed revert.
bool guest_paused(const std::optional<std::string>& guest_status);

// True when the machine has no monitor socket to ask (one look at the file system): a shut-down
// then cannot ask the guest and goes straight to ending QEMU.
bool monitor_missing(const std::string& name);

// The description of a running checkpoint or backup job of that machine: it holds the monitor
// or the disk, so a shut-down waits for it before asking the guest anything.
std::optional<std::string> job_in_the_way(const std::vector<jobs::Job>& all, const std::string& name);

// How long a shut-down keeps trying a monitor that takes the connection but does not answer,
// before it gives up and leaves QEMU running.
inline constexpr std::chrono::seconds MONITOR_PATIENCE{120};
// How long a UEFI machine under the host's rule is watched after its start for the hypervisor
// stopping its firmware, which then runs under software emulation instead.
inline constexpr std::chrono::seconds UEFI_HYPERVISOR_TRIAL{5};
// How long a guest may take to power off before the user is offered to force it off.
inline constexpr std::chrono::seconds ACPI_PATIENCE{30};
// The shutting-down status's note for a guest that does not listen to the power button.
inline constexpr const char* DEAF_GUEST_NOTE = "the guest does not react to the ACPI power button";
inline constexpr const char* UNREACHABLE_MONITOR_NOTE =
    "QEMU runs, but its QMP monitor cannot be reached, so the guest cannot be asked to shut down";
// How long a start waits for QEMU's monitor to answer; QEMU exiting first fails the start.
inline constexpr std::chrono::seconds MONITOR_READY_LIMIT{10};
// How long QEMU has to end after it was asked to, before it is killed.
inline constexpr std::chrono::seconds END_GRACE{10};

namespace testing {
// Replaces MONITOR_PATIENCE (none: back to it).
void set_monitor_patience(std::optional<std::chrono::seconds> patience);
// Replaces ACPI_PATIENCE (none: back to it).
void set_acpi_patience(std::optional<std::chrono::seconds> patience);
}  // namespace testing

}  // namespace machines
