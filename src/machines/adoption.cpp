#include "machines/adoption.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"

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
    // What it runs under tells whether a guest that stops in its firmware is the hypervisor's doing.
    vm.accelerator.set(qemu_accel(qemu.args).value_or(""));
    vm.stats_history.lock()->clear();
    vm.viewer_opened = false;
    ensure_stats_task_started();
    set_status(vm, VmStatus::running());
    tasks::spawn(watch_health(name));
    tasks::spawn(end_stray_backups(name));
}

// The machines with an unfinished-shut-down marker, from one read of the runtime folder: most
// machines have none, and a scan must not look for each one's.
std::set<std::string, std::less<>> shutdown_markers() {
    std::set<std::string, std::less<>> out;
    constexpr std::string_view SUFFIX = ".shutting-down";
    std::error_code ec;
    std::filesystem::directory_iterator it(vm_profile::qmp_runtime_dir(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = common::path_to_utf8(it->path().filename());
        if (name && name->size() > SUFFIX.size() && name->ends_with(SUFFIX))
            out.insert(name->substr(0, name->size() - SUFFIX.size()));
    }
    return out;
}

}  // namespace

tasks::Task<void> poll_background(std::vector<vm_profile::VmProfile> profiles) {
    // One read of the process table and one look at each QEMU's drives for the whole pass.
    auto qemus = system_qemus();
    const DriveIndex drives(qemus);
    // A QEMU that a record already holds is that machine's, whichever other profile names its disk.
    auto held = held_qemus();
    const auto markers = shutdown_markers();
    for (const auto& p : profiles) {
        auto status = current_status(p.name);
        if (status.is_active()) continue;
        // Its files could not be kept inside the runtime folder, so it is not taken over either.
        if (unsafe_name_reason(p.name)) continue;
        for (auto* q : drives.on_disk(p.qcow2_path)) {
            if (std::find(held.begin(), held.end(), q->pid) != held.end()) continue;
            if (qemu_owner(q->args, profiles, p.qcow2_path) != p.name) continue;
            adopt(p.name, *q);
            held.push_back(q->pid);
            break;
        }
        // A shut-down the last run left unfinished is offered again; without QEMU there is
        // nothing left to finish.
        const bool marked = markers.contains(p.name);
        if (current_status(p.name).kind == VmStatus::Kind::Running) shared_for(p.name).unfinished_shutdown = marked;
        else if (marked) platform::remove_file_quietly(vm_profile::shutdown_marker_path(p.name));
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
