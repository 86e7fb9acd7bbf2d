#include "machines/power.hpp"

#include <atomic>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "machines/acceleration.hpp"
#include "machines/guest_stop.hpp"
#include "machines/health.hpp"
#include "machines/launch.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "machines/stats.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace machines {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a shut-down ended QEMU. Busy is no ending: the monitor never answered and QEMU was left
// running.
enum class Ending { Clean, Asked, Killed, Busy, Forced };

// QEMU may still be writing its image's metadata after the guest powered off or "quit" was
// acknowledged; killing it then could lose guest data, so it gets this long to exit by itself.
constexpr auto SELF_EXIT_LIMIT = 30s;
constexpr auto SELF_EXIT_POLL = 100ms;
constexpr auto JOB_POLL = 250ms;
constexpr auto BUSY_RETRY = 1s;
// How soon a Force Off cuts the wait for the guest short.
constexpr auto FORCE_POLL = 100ms;

constexpr auto START_POLL = 100ms;
// How many seconds apart a guest deaf to the power button is looked at again.
constexpr int DEAF_RECHECK = 3;

std::atomic<std::int64_t> g_patience_seconds{MONITOR_PATIENCE.count()};
std::atomic<std::int64_t> g_acpi_patience_seconds{ACPI_PATIENCE.count()};

std::string overdue_note(std::chrono::seconds patience) {
    return common::fill("still shutting down after {} s", patience.count());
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
            return ended && !ended->has_value();
        }
    }
    auto pid = vm.adopted_pid.get();
    if (!pid) return false;
    platform::ProcessTable table;
    return table.refresh_one(*pid) && is_system_qemu(*table.find(*pid));
}

tasks::Task<void> wait_while_present(VmShared& vm, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (qemu_present(vm) && Clock::now() < deadline) co_await tasks::sleep_for(SELF_EXIT_POLL);
}

// Asks the machine's QEMU to end (our child, else the adopted id while it still names a QEMU);
// false when there was none to ask.
bool ask_qemu_to_end(VmShared& vm) {
    {
        auto child = vm.child.lock();
        if (child->has_value()) {
            auto ended = (*child)->try_wait();
            if (!ended || ended->has_value()) return false;
            return (*child)->ask_to_end().ok();
        }
    }
    auto pid = vm.adopted_pid.lock();
    if (!pid->has_value()) return false;
    platform::ProcessTable table;
    return table.refresh_one(**pid) && is_system_qemu(*table.find(**pid)) && platform::ask_process_to_end(**pid);
}

void kill_qemu(VmShared& vm) {
    {
        auto child = vm.child.lock();
        if (child->has_value()) {
            (void)(*child)->terminate();
            return;
        }
    }
    auto pid = vm.adopted_pid.lock();
    if (!pid->has_value()) return;
    platform::ProcessTable table;
    if (table.refresh_one(**pid) && is_system_qemu(*table.find(**pid))) (void)platform::kill_process(**pid);
}

// The forced stop. Asked to end, QEMU closes its disk images and exits ("terminating on signal
// 15"); a kill leaves them as they were mid-write. So the kill comes only after the grace.
tasks::Task<Ending> end_qemu(VmShared& vm) {
    if (!qemu_present(vm)) co_return Ending::Killed;  // nothing left to end, as the text has always said
    if (ask_qemu_to_end(vm)) co_await wait_while_present(vm, END_GRACE);
    if (!qemu_present(vm)) co_return platform::ending_can_be_asked() ? Ending::Asked : Ending::Killed;
    kill_qemu(vm);
    co_return Ending::Killed;
}

// The exit code of our QEMU child once it has ended; none while it runs (or when there is none).
std::optional<int> child_exit(VmShared& vm) {
    auto child = vm.child.lock();
    if (!child->has_value()) return std::nullopt;
    auto ended = (*child)->try_wait();
    if (!ended) return -1;
    if (!ended->has_value()) return std::nullopt;
    return (**ended).code;
}

// QEMU that cannot take its ports or its disk exits within moments of starting, so the start
// counts only once its monitor answers; an exit before that is the start's failure.
tasks::Task<common::Result<void>> wait_for_monitor(VmShared& vm, std::string name) {
    auto socket = vm_profile::qmp_socket_path(name);
    if (!socket) co_return std::move(socket).take_error();
    const auto deadline = Clock::now() + MONITOR_READY_LIMIT;
    for (;;) {
        // A shut-down that came in meanwhile owns the machine now.
        if (vm.status.get().kind != VmStatus::Kind::Starting)
            co_return common::err(common::fill("{} was shut down before it finished starting", name));
        if (auto code = child_exit(vm)) {
            auto log = tail_qemu_stderr(name).value_or("");
            co_return common::err(explain_qemu_exit(log, QemuExit::Exited, *code));
        }
        auto knock = vm_qmp::probe(*socket);
        if (co_await std::move(knock) == vm_qmp::Reach::Answered) co_return common::success();
        if (Clock::now() >= deadline) break;
        co_await tasks::sleep_for(START_POLL);
    }
    // A QEMU whose monitor never answers cannot be shut down, watched or given a console.
    if (auto child = vm.child.lock(); child->has_value()) (void)(*child)->ask_to_end();
    auto ending = wait_while_present(vm, END_GRACE);
    co_await std::move(ending);
    vm.child.set(std::nullopt);
    co_return common::err(common::fill("QEMU started but its monitor did not answer within {}s, so it was ended",
                                       MONITOR_READY_LIMIT.count()));
}

// Launches QEMU and waits for its monitor; the handle is in `child` on success.
tasks::Task<common::Result<void>> launch(VmShared& vm, vm_profile::VmProfile profile) {
    auto child = co_await spawn_qemu(profile);
    if (!child) co_return common::err(child.error());
    vm.child.set(std::move(*child));
    vm.adopted_pid.set(std::nullopt);
    auto waiting = wait_for_monitor(vm, profile.name);
    co_return co_await std::move(waiting);
}

// The stopped run state the guest fell into within `window` of its start (one look when zero).
tasks::Task<std::optional<std::string>> early_stop(std::filesystem::path socket, Clock::duration window) {
    const auto deadline = Clock::now() + window;
    for (;;) {
        auto asking = vm_qmp::query_status(socket);
        if (auto state = co_await std::move(asking); state && is_stopped_guest_state(*state)) co_return *state;
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await tasks::sleep_for(START_POLL);
    }
}

// Under the host's rule, a UEFI machine whose firmware the hypervisor cannot run (a nested KVM
// stops OVMF in its first instructions) runs under software emulation instead.
bool may_fall_back(const vm_profile::VmProfile& p) {
    return p.acceleration == vm_profile::Acceleration::Automatic && vm_profile::is_uefi(p.firmware) &&
           p.cpu_model != "host" && uses_hypervisor(p.acceleration, host_hypervisor());
}

// A nested KVM refuses Secure Boot firmware before it runs: QEMU exits at once saying so.
bool refuses_smm(const common::Result<void>& launched) {
    return !launched && launched.error().find("System Management Mode not supported") != std::string::npos;
}

tasks::Task<common::Outcome> start_job(vm_profile::VmProfile profile) {
    auto& vm = shared_for(profile.name);
    vm.guest_stop.set(std::nullopt);
    const bool fallback = may_fall_back(profile);
    auto launching = launch(vm, profile);
    auto ready = co_await std::move(launching);
    const bool smm_refused = fallback && refuses_smm(ready);
    if (!ready && !smm_refused) {
        if (vm.status.get().kind == VmStatus::Kind::Starting) set_status(vm, VmStatus::failed(ready.error()));
        co_return common::err(ready.error());
    }
    const auto socket = *vm_profile::qmp_socket_path(profile.name);
    std::optional<std::string> stopped;
    if (ready) {
        auto looking = early_stop(socket, fallback ? UEFI_HYPERVISOR_TRIAL : Clock::duration::zero());
        stopped = co_await std::move(looking);
    }
    std::string note;
    if (smm_refused || (stopped == "internal-error" && fallback)) {
        const auto label = host_hypervisor().label;
        note = smm_refused ? common::fill(" — {} cannot give Secure Boot firmware its System Management Mode, so it "
                                          "was restarted once with software emulation",
                                          label)
                           : common::fill(" — {} could not run its UEFI firmware (emulation failure), so it was "
                                          "restarted once with software emulation",
                                          label);
        auto ending = end_qemu(vm);
        (void)co_await std::move(ending);
        vm.child.set(std::nullopt);
        vm.tpm.set(std::nullopt);
        auto software = profile;
        software.acceleration = vm_profile::Acceleration::Software;
        auto relaunching = launch(vm, software);
        if (auto again = co_await std::move(relaunching); !again) {
            auto why = common::fill("{} could not run the UEFI firmware, and under software emulation: {}", label,
                                    again.error());
            if (vm.status.get().kind == VmStatus::Kind::Starting) set_status(vm, VmStatus::failed(why));
            co_return common::err(why);
        }
        auto looking = early_stop(socket, Clock::duration::zero());
        stopped = co_await std::move(looking);
    }
    vm.started_at.set(std::chrono::system_clock::now());
    vm.guest_ram_mb.set(profile.ram_mb);
    vm.viewer_opened = false;
    // A fresh run has no shut-down of an earlier one to finish.
    vm.unfinished_shutdown = false;
    if (!unsafe_name_reason(profile.name)) platform::remove_file_quietly(vm_profile::shutdown_marker_path(profile.name));
    vm.stats_history.lock()->clear();
    set_status(vm, VmStatus::running());
    tasks::spawn(watch_health(profile.name));
    if (stopped) {
        // QEMU runs on with the stopped guest, so the rail can show why and offer its ways out.
        note_guest_state(vm, *stopped);
        auto stop = vm.guest_stop.get();
        std::string why = stop ? stop->why : *stopped;
        if (stop && !stop->log_lines.empty()) why += ". QEMU said: " + common::join(stop->log_lines, " | ");
        co_return common::err(common::fill("{}{}: {}", profile.name, note, why));
    }
    co_return common::fill("{} is running{}", profile.name, note);
}

// What the record knew of a QEMU that has ended.
void forget_run(VmShared& vm) {
    vm.child.set(std::nullopt);
    vm.tpm.set(std::nullopt);
    vm.adopted_pid.set(std::nullopt);
    vm.started_at.set(std::nullopt);
    vm.guest_status.set(std::nullopt);
    vm.guest_stop.set(std::nullopt);
    vm.guest_ram_mb.set(std::nullopt);
}

tasks::Task<common::Outcome> restart_job(vm_profile::VmProfile profile) {
    auto& vm = shared_for(profile.name);
    close_viewer(vm);
    if (auto socket = vm_profile::qmp_socket_path(profile.name)) {
        auto quitting = vm_qmp::send_quit(*socket);
        (void)co_await std::move(quitting);
        auto exiting = wait_while_present(vm, END_GRACE);
        co_await std::move(exiting);
    }
    auto leftover = end_qemu(vm);
    (void)co_await std::move(leftover);
    forget_run(vm);
    auto starting = start_job(std::move(profile));
    co_return co_await std::move(starting);
}

enum class Delivery { Done, Failed, Busy };

using MonitorCommand = tasks::Task<vm_qmp::Sent> (*)(std::filesystem::path);

// Sends the command until the monitor takes it. A monitor that accepts the connection but stays
// silent is busy (saving or loading a checkpoint holds it for as long as that takes): it is tried
// again until the patience runs out, and never counts as gone. Failed: nothing is listening, the
// monitor refused, or QEMU went away meanwhile.
tasks::Task<Delivery> deliver(VmShared& vm, std::filesystem::path socket, MonitorCommand command) {
    const auto deadline = Clock::now() + std::chrono::seconds(g_patience_seconds.load());
    for (;;) {
        auto call = command(socket);
        auto sent = co_await std::move(call);
        if (sent.result) co_return Delivery::Done;
        if (sent.reach != vm_qmp::Reach::Busy || !qemu_present(vm)) co_return Delivery::Failed;
        if (Clock::now() >= deadline) co_return Delivery::Busy;
        co_await tasks::sleep_for(BUSY_RETRY);
    }
}

Ending ending_of(Delivery d, Ending done) {
    switch (d) {
        case Delivery::Done: return done;
        case Delivery::Failed: return Ending::Killed;
        case Delivery::Busy: return Ending::Busy;
    }
    return Ending::Killed;
}

void note_wait(VmShared& vm, ShutdownWait wait, std::string note) {
    vm.shutdown_wait.store(wait);
    // A Force Off that is already ending QEMU keeps its word.
    if (vm.status.get().kind == VmStatus::Kind::ShuttingDown) set_status(vm, VmStatus::shutting_down(std::move(note)));
}

// Killed here means "forced stop next"; the forced stop itself tells Asked from Killed. The guest is
// never ended here on its own: however long it takes to power off, only the user's Force Off cuts
// the wait short.
// QEMU runs on while its monitor cannot be reached, so the guest cannot even be asked: the shut-down
// says so and waits for the user's Force Off, for QEMU to end by itself, or for the monitor to come
// back (then Reached, and the guest is asked after all).
enum class MonitorWait { Forced, Gone, Reached };
tasks::Task<MonitorWait> wait_for_monitor(VmShared& vm, std::filesystem::path socket) {
    note_wait(vm, ShutdownWait::Unreachable, UNREACHABLE_MONITOR_NOTE);
    for (;;) {
        for (auto waited = 0ms; waited < 1s; waited += FORCE_POLL) {
            if (vm.force_off.load()) co_return MonitorWait::Forced;
            co_await tasks::sleep_for(FORCE_POLL);
        }
        if (!qemu_present(vm)) co_return MonitorWait::Gone;
        auto knock = vm_qmp::probe(socket);
        if (co_await std::move(knock) != vm_qmp::Reach::Unreachable) {
            note_wait(vm, ShutdownWait::Asked, {});
            co_return MonitorWait::Reached;
        }
    }
}

tasks::Task<Ending> power_off(VmShared& vm, std::filesystem::path socket) {
    auto powerdown = deliver(vm, socket, vm_qmp::send_powerdown);
    auto delivered = co_await std::move(powerdown);
    while (delivered == Delivery::Failed && qemu_present(vm)) {
        auto waiting = wait_for_monitor(vm, socket);
        switch (co_await std::move(waiting)) {
            case MonitorWait::Forced: co_return Ending::Forced;
            case MonitorWait::Gone: co_return Ending::Killed;  // nothing left to end
            case MonitorWait::Reached: break;
        }
        auto again = deliver(vm, socket, vm_qmp::send_powerdown);
        delivered = co_await std::move(again);
    }
    if (delivered != Delivery::Done) co_return ending_of(delivered, Ending::Clean);
    auto asking = vm_qmp::power_button_armed(socket);
    if (auto armed = co_await std::move(asking); armed && !*armed)
        note_wait(vm, ShutdownWait::Deaf, DEAF_GUEST_NOTE);
    const auto patience = std::chrono::seconds(g_acpi_patience_seconds.load());
    auto overdue_at = Clock::now() + patience;
    for (int second = 1;; ++second) {
        for (auto waited = 0ms; waited < 1s; waited += FORCE_POLL) {
            if (vm.force_off.load()) co_return Ending::Forced;
            co_await tasks::sleep_for(FORCE_POLL);
        }
        // A busy monitor is still there.
        auto knock = vm_qmp::probe(socket);
        if (co_await std::move(knock) == vm_qmp::Reach::Unreachable) co_return Ending::Clean;
        // QEMU dropped the press the guest could not hear; a guest still booting may listen later,
        // and is pressed again then.
        if (vm.shutdown_wait.load() == ShutdownWait::Deaf && second % DEAF_RECHECK == 0) {
            auto again = vm_qmp::power_button_armed(socket);
            if (auto armed = co_await std::move(again); armed && *armed) {
                auto pressing = vm_qmp::system_powerdown(socket);
                if (co_await std::move(pressing)) {
                    note_wait(vm, ShutdownWait::Asked, {});
                    overdue_at = Clock::now() + patience;
                }
            }
        }
        if (vm.shutdown_wait.load() == ShutdownWait::Asked && Clock::now() >= overdue_at)
            note_wait(vm, ShutdownWait::Overdue, overdue_note(patience));
    }
}

std::string ending_text(Ending e, const std::string& name) {
    switch (e) {
        case Ending::Clean: return common::fill("{} shut down cleanly (guest acknowledged ACPI power-off)", name);
        case Ending::Asked:
            return common::fill(
                "{} ended on request — the QMP monitor was unreachable, so the guest was not asked to shut down; "
                "QEMU was told to end and closed its disk images",
                name);
        case Ending::Killed: return common::fill("{} force-killed — the QMP monitor was unreachable", name);
        case Ending::Forced:
            return common::fill("{} forced off — QEMU was ended without waiting for the guest to shut down, like "
                                "pulling the power cord: whatever the guest had not written to its disk is lost",
                                name);
        case Ending::Busy: break;
    }
    return {};
}

// Waits while a checkpoint or backup of the machine runs; the description of the last one waited
// for, if any.
tasks::Task<std::optional<std::string>> wait_for_jobs_in_the_way(std::string name) {
    std::optional<std::string> waited;
    while (auto job = job_in_the_way(jobs::snapshot(), name)) {
        waited = std::move(job);
        co_await tasks::sleep_for(JOB_POLL);
    }
    co_return waited;
}

// The shut-down's marker, there until the job has settled the machine's status. A program closed
// meanwhile leaves it (a job dropped with the runtime does not remove it), and the next run finds
// it when it adopts the machine.
class ShutdownMarker {
public:
    explicit ShutdownMarker(const std::string& name) {
        if (unsafe_name_reason(name)) return;
        path_ = vm_profile::shutdown_marker_path(name);
        (void)platform::write_private_file(path_, name);
    }
    ShutdownMarker(const ShutdownMarker&) = delete;
    ShutdownMarker& operator=(const ShutdownMarker&) = delete;
    // Gone before the job's status is set, so no scan sees a settled machine with a marker.
    void remove() {
        if (!path_.empty()) platform::remove_file_quietly(path_);
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

tasks::Task<common::Outcome> stop_job(std::string name, jobs::ControlPtr control) {
    auto& vm = shared_for(name);
    ShutdownMarker marker(name);
    close_viewer(vm);
    auto in_the_way = wait_for_jobs_in_the_way(name);
    auto waited = co_await std::move(in_the_way);
    std::optional<std::filesystem::path> socket;
    if (!unsafe_name_reason(name))
        if (auto s = vm_profile::qmp_socket_path(name)) socket = *s;
    Ending ending = Ending::Killed;
    if (socket) {
        auto off = power_off(vm, *socket);
        ending = co_await std::move(off);
    }
    if (ending == Ending::Busy) {
        // QEMU was present at the last try (deliver checks), so the health watcher, which ends
        // only with the status Stopped or Failed or with QEMU gone, still watches it.
        marker.remove();
        vm.unfinished_shutdown = false;
        set_status(vm, VmStatus::running());
        co_return common::err(common::fill(
            "{} is still running — its QMP monitor took the connection but did not answer for {}s (QEMU may be "
            "busy saving or loading a checkpoint), so it was not shut down; try again later",
            name, g_patience_seconds.load()));
    }
    if (ending == Ending::Killed) {
        auto forced = end_qemu(vm);
        ending = co_await std::move(forced);
    } else if (ending == Ending::Forced) {
        // The monitor's quit first: QEMU then closes its disk images itself. What outlasts it is ended,
        // at once where the monitor did not take the quit.
        auto quitting = vm_qmp::send_quit(*socket);
        if (auto quit = co_await std::move(quitting); quit.result) {
            auto exiting = wait_while_present(vm, END_GRACE);
            co_await std::move(exiting);
        }
        auto leftover = end_qemu(vm);
        (void)co_await std::move(leftover);
    } else {
        auto self_exit = wait_while_present(vm, SELF_EXIT_LIMIT);
        co_await std::move(self_exit);
        // A QEMU that never exited by itself is ended now.
        auto leftover = end_qemu(vm);
        (void)co_await std::move(leftover);
    }
    forget_run(vm);
    if (socket) platform::remove_file_quietly(*socket);
    marker.remove();
    vm.unfinished_shutdown = false;
    set_status(vm, VmStatus::stopped());
    // Anything but the guest's own power-off ended it without its shutting down.
    if (ending != Ending::Clean) control->mark_warning();
    auto text = ending_text(ending, name);
    if (waited) text = common::fill("{} — it first waited for \"{}\" to finish", text, *waited);
    co_return text;
}

tasks::Task<common::Outcome> resume_job(std::string name) {
    auto socket = vm_profile::qmp_socket_path(name);
    if (!socket) co_return common::err(socket.error());
    auto resuming = vm_qmp::resume(*socket);
    if (auto resumed = co_await std::move(resuming); !resumed)
        co_return common::err(common::fill("{} could not be resumed: {}", name, resumed.error()));
    auto asking = vm_qmp::query_status(*socket);
    auto status = co_await std::move(asking);
    shared_for(name).guest_status.set(status ? std::optional<std::string>(*status) : std::nullopt);
    co_return common::fill("{} resumed", name);
}

}  // namespace

void start(vm_profile::VmProfile profile) {
    if (current_status(profile.name).is_active()) return;
    ensure_stats_task_started();
    auto& vm = shared_for(profile.name);
    set_status(vm, VmStatus::starting());
    vm.guest_status.set(std::nullopt);
    std::string name = profile.name;
    jobs::run(jobs::JobKind::Machine, name, "Start VM", start_job(std::move(profile)));
}

void stop(const std::string& name) {
    auto status = current_status(name);
    if (status.kind == VmStatus::Kind::Stopped || status.kind == VmStatus::Kind::Failed) return;
    auto& vm = shared_for(name);
    vm.force_off.store(false);
    vm.shutdown_wait.store(ShutdownWait::Asked);
    set_status(vm, VmStatus::shutting_down());
    auto control = std::make_shared<jobs::Control>(false);
    jobs::run(jobs::JobKind::Machine, name, "Shut down VM", stop_job(name, control), control);
}

void restart(vm_profile::VmProfile profile) {
    if (current_status(profile.name).kind != VmStatus::Kind::Running) return;
    auto& vm = shared_for(profile.name);
    set_status(vm, VmStatus::starting());
    std::string name = profile.name;
    jobs::run(jobs::JobKind::Machine, name, "Restart VM", restart_job(std::move(profile)));
}

void resume(const std::string& name) {
    if (current_status(name).kind != VmStatus::Kind::Running) return;
    jobs::run(jobs::JobKind::Machine, name, "Resume VM", resume_job(name));
}

bool guest_paused(const std::optional<std::string>& guest_status) {
    return guest_status && (*guest_status == "paused" || *guest_status == "restore-vm");
}

void force_off(const std::string& name) {
    if (current_status(name).kind != VmStatus::Kind::ShuttingDown) return;
    shared_for(name).force_off.store(true);
}

bool monitor_missing(const std::string& name) {
    if (unsafe_name_reason(name)) return true;
    auto socket = vm_profile::qmp_socket_path(name);
    std::error_code ec;
    return !socket || !std::filesystem::exists(*socket, ec);
}

std::optional<std::string> job_in_the_way(const std::vector<jobs::Job>& all, const std::string& name) {
    for (const auto& j : all)
        if ((j.kind == jobs::JobKind::Checkpoint || j.kind == jobs::JobKind::Backup) &&
            j.state == jobs::JobState::Running && j.target == name)
            return j.description;
    return std::nullopt;
}

namespace testing {
void set_monitor_patience(std::optional<std::chrono::seconds> patience) {
    g_patience_seconds = patience.value_or(MONITOR_PATIENCE).count();
}
void set_acpi_patience(std::optional<std::chrono::seconds> patience) {
    g_acpi_patience_seconds = patience.value_or(ACPI_PATIENCE).count();
}
}  // namespace testing

}  // namespace machines
