// The frame loop's state steps: everything update does before drawing, in order.
#include <algorithm>

#include "app/app.hpp"
#include "app/instance.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/shared_folder.hpp"
#include "machines/acceleration.hpp"
#include "machines/adoption.hpp"
#include "machines/cpu_models.hpp"
#include "vm_profile/disks.hpp"
#include "vm_profile/store.hpp"

namespace app {
namespace {

tasks::Task<void> share_check_task(tasks::Sender<bool> answer) {
    // Built before the co_await: g++ 12 can destroy temporaries inside a co_await twice.
    auto call = shared_folder::is_open();
    bool open = co_await std::move(call);
    answer.send(open);
}

tasks::Task<void> cpu_models_task(tasks::Sender<std::vector<std::string>> answer) {
    auto call = tasks::run_blocking([] { return machines::list_cpu_models(); });
    auto models = co_await std::move(call);
    answer.send(models ? std::move(*models) : std::vector<std::string>{"qemu64", "host"});
}

// The list is in natural name order, so membership is a binary search.
const vm_profile::VmProfile* find_listed(const std::vector<vm_profile::VmProfile>& profiles, const std::string& name) {
    auto it = std::lower_bound(profiles.begin(), profiles.end(), name, [](const vm_profile::VmProfile& p,
                                                                          const std::string& n) {
        return common::natural_less(p.name, n);
    });
    return it != profiles.end() && it->name == name ? &*it : nullptr;
}

bool listed(const std::vector<vm_profile::VmProfile>& profiles, const std::string& name) {
    return find_listed(profiles, name) != nullptr;
}

template <class Map>
void prune(Map& map, const std::vector<vm_profile::VmProfile>& profiles) {
    std::erase_if(map, [&](const auto& entry) { return !listed(profiles, entry.first); });
}

}  // namespace

const std::vector<std::string>& VandryApp::sharers_of(std::string_view name) const {
    static const std::vector<std::string> none;
    auto it = disk_sharers.find(name);
    return it == disk_sharers.end() ? none : it->second;
}

tasks::Receiver<bool> spawn_share_status_check() {
    auto [tx, rx] = tasks::oneshot<bool>();
    tasks::spawn(share_check_task(std::move(tx)));
    return std::move(rx);
}

Lookups Lookups::real() {
    return {
        machines::spawn_disk_info,
        machines::spawn_snapshot_list,
        spawn_share_status_check,
        [](std::vector<vm_profile::VmProfile> p) { tasks::spawn(machines::poll_background(std::move(p))); },
    };
}

VandryApp VandryApp::with_defaults() {
    VandryApp app;
    auto [tx, rx] = tasks::oneshot<std::vector<std::string>>();
    tasks::spawn(cpu_models_task(std::move(tx)));
    app.cpu_models_rx = std::move(rx);
    // One look, as for the CPU catalogue: an account given /dev/kvm later sees it at the next run.
    app.hypervisor = machines::host_hypervisor();
    return app;
}

namespace {

void collect_disk_info(VandryApp& app) {
    for (auto it = app.disk_info_pending.begin(); it != app.disk_info_pending.end();) {
        std::optional<DiskInfoResult> got;
        auto poll = it->second.try_recv(got);
        if (poll == tasks::Poll::Empty) {
            ++it;
            continue;
        }
        app.disk_info_cache.insert_or_assign(
            it->first, poll == tasks::Poll::Value ? std::move(*got)
                                                    : DiskInfoResult(common::err("disk info lookup ended unexpectedly")));
        it = app.disk_info_pending.erase(it);
    }
}

// Channels other than the capacity ones wait on through a closed sender, until replaced.
template <class T>
std::optional<T> take_answer(std::optional<tasks::Receiver<T>>& rx) {
    if (!rx) return std::nullopt;
    std::optional<T> got;
    if (rx->try_recv(got) != tasks::Poll::Value) return std::nullopt;
    rx.reset();
    return got;
}

void apply_create_outcome(VandryApp& app) {
    auto got = take_answer(app.create_rx);
    if (!got) return;
    app.creating = false;
    if (!*got) return;  // the job record carries the error
    app.selected = got->value();
    app.new_name.clear();
    app.new_iso_path.reset();
    app.new_udp_ports.clear();
    app.show_create_form = false;
}

void apply_snapshot_list(VandryApp& app) {
    auto got = take_answer(app.snapshots_rx);
    if (!got) return;
    if (*got) {
        app.snapshots = std::move(got->value());
        app.snapshots_error.reset();
    } else {
        app.snapshots.clear();
        app.snapshots_error = got->error();
    }
}

void react_to_jobs(VandryApp& app) {
    for (const auto& done : jobs::finished_since(app.seen_jobs)) {
        switch (done.kind) {
            case jobs::JobKind::Machine:
                app.snapshots_for.reset();
                app.disk_info_stale.insert(done.target);  // a run writes into its disk
                break;
            case jobs::JobKind::Checkpoint:
                if (done.state == jobs::JobState::Succeeded) app.selected_checkpoint.reset();
                app.snapshots_for.reset();
                app.disk_info_stale.insert(done.target);
                break;
            case jobs::JobKind::SharedFolder: app.share_rx = app.lookups.share_status(); break;
            case jobs::JobKind::Backup:
            case jobs::JobKind::Create:
            case jobs::JobKind::Clone:
            case jobs::JobKind::Import:
            case jobs::JobKind::Restore:
            case jobs::JobKind::Delete: break;
        }
    }
}

}  // namespace

VandryApp::Frame VandryApp::update_state(std::chrono::steady_clock::time_point now) {
    Frame frame;
    // 1. Profiles are re-read every frame, so changes on disk show within one frame.
    frame.list = profile_list.read();
    const Profiles& profiles = *frame.list;

    // The tools' places, looked at every two seconds rather than every frame.
    if (!missing_checked || now - *missing_checked >= TOOLS_RECHECK) {
        missing_checked = now;
        missing = missing_tools(profiles);
    }
    frame.missing = missing;

    // Which machines share a disk: one look at each disk when the list or the disks' folders
    // changed, not every few seconds; folders that cannot be watched are looked at on a timer.
    disk_folders_changed = disk_folders.changed(frame.list) || disk_folders_changed;
    if (disk_sharers_list != frame.list || !disk_sharers_checked ||
        (disk_folders_changed && now - *disk_sharers_checked >= DISK_SHARING_RECHECK)) {
        disk_folders_changed = false;
        disk_sharers_list = frame.list;
        disk_sharers_checked = now;
        disk_sharers = vm_profile::shared_disks(profiles);
    }

    // Machines still running after their profile went away or broke stay in view, to be shut down.
    orphans.clear();
    for (auto& name : machines::active_names())
        if (!listed(profiles, name)) orphans.push_back(std::move(name));

    // 2. Default selection; a selection is never cleared automatically.
    if (!selected && !profiles.empty()) selected = profiles.front().name;

    // 3-5. Capacity look-ups: prune, start the missing ones, collect the answers.
    prune(disk_info_cache, profiles);
    prune(disk_info_pending, profiles);
    prune(monitor_rows, profiles);
    // A stale answer stays on show until the new one comes, so the row does not flicker.
    std::erase_if(disk_info_stale, [&](const std::string& name) { return !listed(profiles, name); });
    auto look_up = [&](const vm_profile::VmProfile& p) {
        if (disk_info_pending.contains(p.name)) return;
        if (disk_info_cache.contains(p.name) && !disk_info_stale.erase(p.name)) return;
        disk_info_pending.emplace(p.name, lookups.disk_info(p));
    };
    if (selected)
        if (auto* p = find_listed(profiles, *selected)) look_up(*p);
    if (!list_drawn) {
        for (std::size_t i = 0; i < profiles.size() && i < EAGER_DISK_LOOKUPS; ++i) look_up(profiles[i]);
    } else {
        for (const auto& name : rows_in_view)
            if (auto* p = find_listed(profiles, name)) look_up(*p);
    }
    collect_disk_info(*this);

    // 6. The adoption scan, at most every 10 whole seconds.
    if (!last_background_poll || now - *last_background_poll >= BACKGROUND_POLL_INTERVAL) {
        last_background_poll = now;
        lookups.background_scan(profiles);
    }

    // 7. Shared-folder state: asked once at start, then after every airlock job.
    if (!share_check_started) {
        share_check_started = true;
        share_rx = lookups.share_status();
    }
    if (auto open = take_answer(share_rx)) share_open = *open;

    if (auto models = take_answer(cpu_models_rx)) cpu_models = std::move(*models);
    if (auto picked = take_answer(iso_dialog_rx)) {
        if (!*picked) iso_dialog_error = picked->error();
        else if (picked->value()) new_iso_path = *picked->value();  // a cancel leaves the choice as it was
    }
    apply_create_outcome(*this);                 // 8.
    poll_lifecycle();
    apply_snapshot_list(*this);                  // 9.
    react_to_jobs(*this);                        // 10.
    // Later copies of the program hand over their --start here and ask for the window.
    for (const auto& request : take_instance_requests()) {
        if (request) (void)start_named(*request);
        raise_window = true;
    }
    for (auto& failure : take_start_failures()) start_failures.push_back(std::move(failure));

    // 11. A checkpoint list for the machine on show; clearing snapshots_for forces a reload.
    if (selected) {
        auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const vm_profile::VmProfile& p) { return p.name == *selected; });
        if (it != profiles.end()) {
            frame.selected = static_cast<std::size_t>(it - profiles.begin());
            if (tab == Tab::Checkpoints && !snapshots_rx && snapshots_for != selected) {
                snapshots_for = selected;
                snapshots_rx = lookups.snapshot_list(*it);
            }
        }
    }
    // 12. frame.selected hands the selected profile to the drawing.
    return frame;
}

void VandryApp::update(std::chrono::steady_clock::time_point now) {
    Frame frame = update_state(now);
    draw_window(*this, frame);
}

}  // namespace app
