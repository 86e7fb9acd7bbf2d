#include "machines/adoption.hpp"

#include <algorithm>

#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "machines/health.hpp"
#include "machines/live_backup.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "machines/stats.hpp"
#include "vm_profile/locations.hpp"

namespace machines {
namespace {

void adopt(const std::string& name, const platform::ProcessInfo& qemu) {
    auto& vm = shared_for(name);
    vm.adopted_pid.set(qemu.pid);
    vm.started_at.set(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(qemu.start_time_unix)));
    vm.guest_ram_mb.set(qemu_ram_mb(qemu.args));
    vm.stats_history.lock()->clear();
    vm.viewer_opened = false;
    ensure_stats_task_started();
    set_status(vm, VmStatus::running());
    tasks::spawn(watch_health(name));
    tasks::spawn(end_stray_backups(name));
}

}  // namespace

tasks::Task<void> poll_background(std::vector<vm_profile::VmProfile> profiles) {
    auto qemus = system_qemus();
    // A QEMU that a record already holds is that machine's, whichever other profile names its disk.
    auto held = held_qemus();
    std::error_code ignored;
    for (const auto& p : profiles) {
        auto status = current_status(p.name);
        if (status.is_active()) continue;
        // Its files could not be kept inside the runtime folder, so it is not taken over either.
        if (unsafe_name_reason(p.name)) continue;
        for (auto* q : qemus_on_disk(qemus, p.qcow2_path)) {
            if (std::find(held.begin(), held.end(), q->pid) != held.end()) continue;
            if (qemu_owner(q->args, profiles, p.qcow2_path) != p.name) continue;
            adopt(p.name, *q);
            held.push_back(q->pid);
            break;
        }
        // A shut-down the last run left unfinished is offered again; without QEMU there is
        // nothing left to finish.
        const auto marker = vm_profile::shutdown_marker_path(p.name);
        if (current_status(p.name).kind == VmStatus::Kind::Running)
            shared_for(p.name).unfinished_shutdown = std::filesystem::is_regular_file(marker, ignored);
        else platform::remove_file_quietly(marker);
    }
    // A QEMU this program started whose profile is gone or does not parse: taken over under its own
    // name, so the machine stays in view and can be shut down.
    for (const auto& q : qemus) {
        if (!is_system_qemu(q) || std::find(held.begin(), held.end(), q.pid) != held.end()) continue;
        auto name = own_machine_of(q.args);
        if (!name || unsafe_name_reason(*name) || current_status(*name).is_active()) continue;
        if (std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.name == *name; })) continue;
        adopt(*name, q);
        held.push_back(q.pid);
    }
    co_return;
}

}  // namespace machines
