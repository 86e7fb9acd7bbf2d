#include "machines/adoption.hpp"

#include <algorithm>

#include "platform/process_table.hpp"
#include "tasks/runtime.hpp"
#include "machines/health.hpp"
#include "machines/live_backup.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "machines/stats.hpp"

namespace machines {
namespace {

void adopt(const std::string& name, const platform::ProcessInfo& qemu) {
    auto& vm = shared_for(name);
    vm.adopted_pid.set(qemu.pid);
    vm.started_at.set(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(qemu.start_time_unix)));
    vm.stats_history.lock()->clear();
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
    }
    co_return;
}

}  // namespace machines
