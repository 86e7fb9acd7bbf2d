/*
 * Moves a machine between stopped and running through jobs that share one VmShared record per
 * name. start marks the record before its job exists, and the job then stores the QEMU child and
 * sets the health watch going. stop's job closes the viewer, asks the guest to power off, falls
 * back to the monitor's quit and finally to a kill, then empties the record. The process may be
 * held as a child handle or as an adopted id, and the child is looked at first.
 */
#include "vandry/power.hpp"

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "runtime/runtime.hpp"
#include "vandry/health.hpp"
#include "vandry/launch.hpp"
#include "vandry/qemu_args.hpp"
#include "vandry/registry.hpp"
#include "vandry/stale_qemu.hpp"
#include "vandry/stats.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace vandry {
namespace {

using namespace std::chrono_literals;

// Clean: the monitor went away after the power-off request. Quit: the probes ran out and the
// monitor accepted quit. Killed: there was no socket path, or one of those two requests failed.
// Only the first two earn the wait for QEMU to exit by itself.
enum class Ending { Clean, Quit, Killed };

// One probe follows each one-second sleep, so this is also the "30s" in ending_text; change them
// together.
constexpr int ACPI_PROBES = 30;
// QEMU may still be writing its image's metadata after the guest powered off or "quit" was
// acknowledged; killing it then could lose guest data, so it gets this long to exit by itself.
constexpr auto SELF_EXIT_LIMIT = 30s;
constexpr auto SELF_EXIT_POLL = 100ms;

runtime::Task<common::Outcome> start_job(vm_profile::VmProfile profile) {
    auto& vm = shared_for(profile.name);
    auto child = co_await spawn_qemu(profile);
    if (!child) {
        set_status(vm, VmStatus::failed(child.error()));
        co_return common::err(child.error());
    }
    // The handle is stored before the status turns Running and the health watch starts, so both
    // refer to a process already on record. Clearing the adopted id leaves the record naming one
    // process only.
    vm.child.set(std::move(*child));
    vm.adopted_pid.set(std::nullopt);
    vm.started_at.set(std::chrono::system_clock::now());
    vm.stats_history.lock()->clear();
    set_status(vm, VmStatus::running());
    runtime::spawn(watch_health(profile.name));
    co_return common::fill("{} is running", profile.name);
}

void close_viewer(VmShared& vm) {
    vm.viewer_generation.fetch_add(1);
    if (auto viewer = vm.viewer.take()) (void)viewer->terminate();
}

// True while the machine's QEMU process still exists (our child not yet ended, or the adopted id
// still naming a QEMU).
bool qemu_present(VmShared& vm) {
    {
        auto child = vm.child.lock();
        if (child->has_value()) {
            auto ended = (*child)->try_wait();
            // Present only if the query worked and gave no exit status. A failed query counts as
            // gone, which ends the wait early and leaves the rest to force_stop.
            return ended && !ended->has_value();
        }
    }
    auto pid = vm.adopted_pid.get();
    if (!pid) return false;
    platform::ProcessTable table;
    // The refresh must succeed before find is dereferenced. The executable is compared because the
    // system may have given the id to another program since.
    return table.refresh_one(*pid) && is_system_qemu(*table.find(*pid));
}

// Returns both when QEMU is gone and when the limit passes, without saying which, so force_stop
// has to follow. The steady clock keeps the limit right if the system time is changed.
runtime::Task<void> wait_for_self_exit(VmShared& vm) {
    auto deadline = std::chrono::steady_clock::now() + SELF_EXIT_LIMIT;
    while (qemu_present(vm) && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(SELF_EXIT_POLL);
}

void force_stop(VmShared& vm) {
    {
        auto child = vm.child.lock();
        if (child->has_value()) {
            (void)(*child)->terminate();
            // With a child on record the adopted id is not consulted.
            return;
        }
    }
    auto pid = vm.adopted_pid.lock();
    if (!pid->has_value()) return;
    platform::ProcessTable table;
    if (table.refresh_one(**pid) && is_system_qemu(*table.find(**pid))) (void)platform::kill_process(**pid);
}

// A refused power-off request gives Killed at once, without trying quit. Otherwise a monitor that
// stops answering at the third probe gives Clean after about three seconds.
runtime::Task<Ending> power_off(std::filesystem::path socket) {
    if (!co_await vm_qmp::system_powerdown(socket)) co_return Ending::Killed;
    for (int probe = 0; probe < ACPI_PROBES; ++probe) {
        co_await runtime::sleep_for(1s);
        if (!co_await vm_qmp::is_reachable(socket)) co_return Ending::Clean;
    }
    if (co_await vm_qmp::quit(socket)) co_return Ending::Quit;
    co_return Ending::Killed;
}

std::string ending_text(Ending e, const std::string& name) {
    switch (e) {
        case Ending::Clean: return common::fill("{} shut down cleanly (guest acknowledged ACPI power-off)", name);
        case Ending::Quit:
            return common::fill(
                "{} stopped via monitor quit — the guest did not acknowledge ACPI shutdown within 30s, so its "
                "filesystems were not unmounted cleanly",
                name);
        case Ending::Killed: return common::fill("{} force-killed — the QMP monitor was unreachable", name);
    }
    return {};
}

runtime::Task<common::Outcome> stop_job(std::string name) {
    auto& vm = shared_for(name);
    close_viewer(vm);
    // Stays empty for an unsafe name or a failed lookup; the job then goes straight to the kill
    // and has no socket file to remove.
    std::optional<std::filesystem::path> socket;
    if (!unsafe_name_reason(name))
        if (auto s = vm_profile::qmp_socket_path(name)) socket = *s;
    Ending ending = socket ? co_await power_off(*socket) : Ending::Killed;
    if (ending != Ending::Killed) co_await wait_for_self_exit(vm);
    // Also after a clean ending: a QEMU that never exited by itself is ended now.
    force_stop(vm);
    // Cleared only after force_stop, which needs the child or the id. Stopped is set last: until
    // then start refuses the machine, so a new launch cannot have its fresh child or socket wiped
    // here.
    vm.child.set(std::nullopt);
    vm.adopted_pid.set(std::nullopt);
    vm.started_at.set(std::nullopt);
    vm.guest_status.set(std::nullopt);
    if (socket) platform::remove_file_quietly(*socket);
    set_status(vm, VmStatus::stopped());
    co_return ending_text(ending, name);
}

}  // namespace

void start(vm_profile::VmProfile profile) {
    if (current_status(profile.name).is_active()) return;
    ensure_stats_task_started();
    auto& vm = shared_for(profile.name);
    set_status(vm, VmStatus::starting());
    vm.guest_status.set(std::nullopt);
    // Copied first because the order in which arguments are evaluated is not fixed: the profile
    // could be moved from before its name was read.
    std::string name = profile.name;
    jobs::run(jobs::JobKind::Machine, name, "Start VM", start_job(std::move(profile)));
}

void stop(const std::string& name) {
    auto status = current_status(name);
    if (status.kind == VmStatus::Kind::Stopped || status.kind == VmStatus::Kind::Failed) return;
    set_status(shared_for(name), VmStatus::shutting_down());
    jobs::run(jobs::JobKind::Machine, name, "Shut down VM", stop_job(name));
}

}  // namespace vandry
