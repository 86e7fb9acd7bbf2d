// Every page drawn through the recording layer: what it shows, what is enabled, what a click does.
#include <gtest/gtest.h>

#include <atomic>

#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/firmware_row.hpp"
#include "app/lifecycle_present.hpp"
#include "app/present.hpp"
#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/process.hpp"
#include "recording_ui.hpp"
#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "common/text.hpp"
#include "machines/acceleration.hpp"
#include "machines/disk_tool.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using app_test::RecordingUi;
using machines::VmStatus;
namespace th = theme;

// Builds a profile in memory and writes nothing: neither the profile file nor the disk image
// exists afterwards. A test that reads the machine back through vm_profile::load, or expects
// update_state to list it, must call vm_profile::save first, and a test that copies or snapshots
// the disk must create the image itself.
vm_profile::VmProfile profile(const std::string& name) {
    vm_profile::VmProfile p;
    p.name = name;
    // The disk path is derived from the name, so two profiles have separate disks unless a test
    // overwrites qcow2_path, as the cases about shared disks do.
    p.qcow2_path = vm_profile::vm_dir() / (name + ".qcow2");
    p.ram_mb = 512;
    p.cpus = 1;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    return p;
}

// A job that stays running until the guard ends, so "busy" rules can be seen.
struct RunningJob {
    // The handle jobs::push returned, kept so that the destructor ends exactly this job. A copy of
    // the guard would end the same id twice, so it is held as a named local in a block.
    std::uint64_t id;
    // No work is attached: the job is a bare registry entry that counts as running until it is
    // finished. The description is the fixed word "held", which the close question's test looks
    // for beside the target. A test that needs a description of its own pushes its job by hand
    // instead.
    RunningJob(jobs::JobKind kind, std::string target) : id(jobs::push(kind, std::move(target), "held")) {}
    // Runs on every way out of the block, including the early return of a failed ASSERT, so a held
    // job does not outlive its case and stall the wait in the next SetUp.
    ~RunningJob() { jobs::finish(id, common::Outcome(std::string("done"))); }
};

// Each case gets its own app and recorder, while statuses, jobs and tool overrides are
// process-wide and are put back by hand where they matter. A case scripts input on ui, draws a
// page and reads what was recorded. A click usually shows its effect in the next draw, hence the
// reset and second draw after many of them. reset() drops the scripted input as well as the
// recorded items, otherwise the old click would hit the new frame too.
class Pages : public ::testing::Test {
protected:
    // The runtime comes first because clicks in these cases start background jobs. The wait lasts
    // at most 20 seconds, and since it is an ASSERT inside SetUp, gtest skips the test body when
    // an old job is still running then.
    void SetUp() override {
        testing_support::ensure_runtime();
        // Jobs of an earlier case in this process must not count as busy here.
        ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    }
    // Declared before app on purpose: members are constructed in this order and destroyed in
    // reverse, so the temporary home is in place before the app exists and is removed after it.
    testing_support::TempHome home;
    app::VandryApp app;
    RecordingUi ui;
};

TEST_F(Pages, ActionsRailFollowsTheStatus) {
    auto p = profile("rail-a");
    // A failed machine is treated like a stopped one by the rail: Start and the full backup are
    // offered, the viewer is not.
    machines::set_status(machines::shared_for(p.name), VmStatus::failed("boom"));
    // The opener points at a helper program for this one draw, so the state of the folder button
    // does not depend on what the host has installed. The override can be cleared before the
    // checks because they read items already recorded.
    tools::set_override(tools::Tool::Opener, testing_support::helper_program());
    app.ui_actions_rail(ui, p);
    tools::set_override(tools::Tool::Opener, std::nullopt);
    for (const char* h : {"POWER", "CONSOLE", "CHECKPOINTS", "MAINTENANCE"}) EXPECT_TRUE(ui.shows(h)) << h;
    EXPECT_TRUE(ui.find("▶  Start")->enabled);
    EXPECT_FALSE(ui.find("🖵  Open Viewer")->enabled);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_EQ(ui.find("💾  Backup Disk")->tooltip, "Copies the full qcow2. Requires the VM to be stopped.");
    ASSERT_TRUE(ui.find(tools::desktop_words().show_disk));
    EXPECT_TRUE(ui.find(tools::desktop_words().show_disk)->enabled);

    ui.reset();
    // The same button stays enabled for a running machine, but its hover text changes from a
    // stopped copy to a live one. The status is read anew at the draw, so setting it is enough.
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_EQ(ui.find("💾  Backup Disk")->tooltip,
              "Copies the disk while the VM keeps running, as it is at the moment the copy starts. Checkpoints are "
              "not included.");

    ui.reset();
    // Shutting down is the in-between state: the power button turns into a disabled "Working…" and
    // backup is off, yet the viewer stays available so the user can watch the guest end.
    machines::set_status(machines::shared_for(p.name), VmStatus::shutting_down());
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.find("⏳  Working…")->enabled);
    EXPECT_TRUE(ui.find("🖵  Open Viewer")->enabled);
    EXPECT_NE(ui.find("🖵  Open Viewer")->tooltip.find("issues a fresh SPICE password"), std::string::npos);
    EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->tooltip.empty()) << "no hover text on a disabled button";

    ui.reset();
    // The click changes app.tab directly, so this can be read after the same draw without a second
    // frame.
    ui.clicks = {"📷  Manage Checkpoints"};
    app.ui_actions_rail(ui, p);
    EXPECT_EQ(app.tab, app::Tab::Checkpoints);
}

TEST_F(Pages, OneBackupAtATimeInTheWholeProgram) {
    auto a = profile("backup-a"), b = profile("backup-b");
    {
        // The job belongs to machine a while the rail is drawn for b, which shows that the block
        // goes by the kind of job and not by its target. Leaving the block finishes the job, so
        // the draw after it finds the button enabled again.
        RunningJob backup(jobs::JobKind::Backup, a.name);
        app.ui_actions_rail(ui, b);
        EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled) << "another machine's backup blocks this one";
    }
    ui.reset();
    app.ui_actions_rail(ui, b);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
}

// A click on "💾  Backup Disk" starts one backup of the machine; while its copy runs, the next
// clicks on the machine's rail start nothing, and exactly one backup file results.
TEST_F(Pages, SecondBackupClickWhileOneRunsStartsNothing) {
    auto p = profile("rail-backup");
    std::filesystem::create_directories(vm_profile::vm_dir());
    // The click below starts the real backup job, so a real image has to be there to copy.
    // qemu-img makes an empty one of 16 MiB virtual size, which keeps the copy quick once it is
    // let go.
    platform::Command make;
    make.program = "/usr/bin/qemu-img";
    make.args = {"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "16M"};
    auto made = platform::run_capture(make);
    ASSERT_TRUE(made && made->status.success());
    // Atomic because the background copy and the test thread both use them: copying tells the test
    // that the copy has begun, go_on tells the copy that it may continue.
    std::atomic<bool> copying{false}, go_on{false};
    // Holds the copy in the middle so that "a backup is running" lasts as long as the test needs.
    // The wait gives up after 30 seconds, so a failed check cannot block the job for good. The
    // observer captures locals by reference, which is why it is removed at the end, once no job is
    // running.
    platform::testing::set_copy_observer([&] {
        copying = true;
        testing_support::eventually([&] { return go_on.load(); }, std::chrono::seconds(30));
    });
    // Filters by kind and target so that jobs of other machines or cases do not enter the count.
    // The result is a copy of the registry at that moment, so it is called again later to see the
    // final state.
    auto backups_of_p = [&] {
        std::vector<jobs::Job> out;
        for (auto& j : jobs::snapshot())
            if (j.kind == jobs::JobKind::Backup && j.target == p.name) out.push_back(j);
        return out;
    };

    ui.clicks = {"💾  Backup Disk"};
    app.ui_actions_rail(ui, p);
    ASSERT_EQ(backups_of_p().size(), 1u);
    EXPECT_EQ(backups_of_p()[0].description, "Back up disk");
    // Three more clicks at two different moments: frame 0 clicks right after the job was pushed,
    // perhaps before the copy has begun, and frames 1 and 2 click once the copy is known to be
    // held. The button has to be off in both stretches, because a gap between them would let a
    // double click start a second backup.
    for (int frame = 0; frame < 3; ++frame) {
        ui.reset();
        ui.clicks = {"💾  Backup Disk"};
        app.ui_actions_rail(ui, p);
        EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled) << "frame " << frame;
        if (frame == 0) {
            EXPECT_TRUE(testing_support::eventually([&] { return copying.load(); }, std::chrono::seconds(20)));
        }
    }
    EXPECT_EQ(backups_of_p().size(), 1u) << "a second click started another backup";
    // Releases the held copy. The order that follows matters: wait for the job to end, then drop
    // the observer, then read the job again for its final state and result.
    go_on = true;
    EXPECT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    platform::testing::set_copy_observer({});
    auto jobs_of_p = backups_of_p();
    ASSERT_EQ(jobs_of_p.size(), 1u);
    EXPECT_EQ(jobs_of_p[0].state, jobs::JobState::Succeeded) << jobs_of_p[0].result;
    // is_regular_file() adds 1 for a file and 0 for anything else. A total of 1 shows both that no
    // second backup was written and that no partial file was left beside the finished one.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(vm_profile::vm_dir() / "backups"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(Pages, StartClickMarksTheMachineStartingAtOnce) {
    auto p = profile("rail-start");
    ui.clicks = {"▶  Start"};
    app.ui_actions_rail(ui, p);
    auto now = machines::current_status(p.name);
    // The start runs in the background and there is no disk, so it may already have failed by the
    // time the status is read. Both outcomes are accepted; what must not be seen is a machine
    // still standing at stopped after the click.
    EXPECT_TRUE(now.kind == VmStatus::Kind::Starting || now.kind == VmStatus::Kind::Failed) << app::status_text(now);
    ui.reset();
    app.ui_actions_rail(ui, p);
    // Without a disk the start fails on its own; until then the rail shows the work in progress.
    EXPECT_TRUE(ui.shows("⏳  Working…") || ui.shows("▶  Start"));
    // Waits for the failure so that the start does not go on into the next case and change the
    // status there.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return machines::current_status(p.name).kind == VmStatus::Kind::Failed; }, std::chrono::seconds(10)));
}

// While the machine shuts down the rail offers Force Off, which acts only after a confirmation
// that says what the guest loses.
TEST_F(Pages, ForceOffAsksBeforeCuttingTheShutDownShort) {
    auto p = profile("rail-force");
    auto& vm = machines::shared_for(p.name);
    machines::set_status(vm, VmStatus::running());
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.find(app::FORCE_OFF_LABEL)) << "only while shutting down";
    machines::set_status(vm, VmStatus::shutting_down());
    // The order of the answers matters. Cancel comes first, and the check at the start of the
    // second pass shows that it left force_off false. The confirming answer comes last because it
    // sets the flag, which the check after the loop then reads.
    for (const char* answer : {"Cancel", app::FORCE_OFF_LABEL}) {
        SCOPED_TRACE(answer);
        ui.reset();
        // On the rail this label opens the question, and inside the question the same label is the
        // confirming button. One click in one frame therefore only asks, and forcing takes a
        // second click in a later frame.
        ui.clicks = {app::FORCE_OFF_LABEL};
        app.ui_actions_rail(ui, p);
        EXPECT_FALSE(vm.force_off.load()) << "nothing is forced before the answer";
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_TRUE(ui.shows("⚠  Force off without the guest shutting down?"));
        EXPECT_TRUE(ui.shows(app::force_off_warning()));
        ui.reset();
        ui.clicks = {answer};
        app.ui_actions_rail(ui, p);
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_FALSE(ui.shows("⚠  Force off without the guest shutting down?"));
    }
    EXPECT_TRUE(vm.force_off.load());
    EXPECT_NE(app::force_off_warning().find("Unsaved work in it is lost"), std::string::npos);
    machines::set_status(vm, VmStatus::stopped());
}

// A shut-down past its patience asks whether to keep waiting: left unanswered it waits on, "Keep
// Waiting" puts the question away for this shut-down, and only Force Off, through its
// confirmation, forces it. A guest that does not hear the power button is offered Force Off at once.
TEST_F(Pages, AnOverdueShutDownAsksAndWaitsUnlessForced) {
    auto p = profile("rail-late");
    auto& vm = machines::shared_for(p.name);
    // The shared state is looked up by name and belongs to the process, not to the fixture, so the
    // flags this case depends on are set rather than assumed. The test then plays the part of the
    // shut-down task by writing shutdown_wait and the status itself.
    vm.force_off.store(false);
    vm.shutdown_wait.store(machines::ShutdownWait::Asked);
    machines::set_status(vm, VmStatus::shutting_down());
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.shows(app::KEEP_WAITING_LABEL)) << "not before the patience is out";
    EXPECT_TRUE(ui.shows(app::FORCE_OFF_LABEL));

    // No time passes here: being overdue is a state that is stored, and "30 s" is just the note
    // carried by the status. status_text puts the note behind "Shutting down — ", while the rail
    // shows it alone after an hourglass.
    vm.shutdown_wait.store(machines::ShutdownWait::Overdue);
    machines::set_status(vm, VmStatus::shutting_down("still shutting down after 30 s"));
    EXPECT_EQ(app::status_text(machines::current_status(p.name)), "Shutting down — still shutting down after 30 s");
    // Drawn three times without input to show that redrawing neither counts as an answer nor lets
    // the question lapse.
    for (int frame = 0; frame < 3; ++frame) {
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_TRUE(ui.shows("⏳  still shutting down after 30 s"));
        EXPECT_TRUE(ui.shows(app::OVERDUE_TEXT));
        EXPECT_TRUE(ui.shows(app::KEEP_WAITING_LABEL));
        EXPECT_TRUE(ui.shows(app::FORCE_OFF_LABEL));
    }
    EXPECT_FALSE(vm.force_off.load()) << "nobody answering is keeping on waiting";
    ui.reset();
    ui.clicks = {app::KEEP_WAITING_LABEL};
    app.ui_actions_rail(ui, p);
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.shows(app::KEEP_WAITING_LABEL));
    EXPECT_TRUE(ui.shows(app::FORCE_OFF_LABEL)) << "Force Off stays at hand";
    EXPECT_FALSE(vm.force_off.load());

    // The next shut-down asks again; this time the guest does not hear the button at all.
    machines::set_status(vm, VmStatus::running());
    // What this draw records is not checked. It lets the page see the machine running between two
    // shut-downs, so that the Keep Waiting given above stays with the earlier one and the next one
    // asks afresh.
    app.ui_actions_rail(ui, p);
    vm.shutdown_wait.store(machines::ShutdownWait::Deaf);
    machines::set_status(vm, VmStatus::shutting_down(machines::DEAF_GUEST_NOTE));
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows(common::fill("⚠  {}", machines::DEAF_GUEST_NOTE)));
    EXPECT_TRUE(ui.shows(app::DEAF_GUEST_TEXT));
    ui.reset();
    ui.clicks = {app::FORCE_OFF_LABEL};
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(vm.force_off.load()) << "the confirmation comes first";
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows(app::force_off_warning()));
    ui.reset();
    ui.clicks = {app::FORCE_OFF_LABEL};
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(vm.force_off.load());

    // A shut-down whose QEMU cannot be reached at all offers Force Off at once, and says why.
    vm.force_off.store(false);
    machines::set_status(vm, VmStatus::running());
    // As before, the rail is drawn once while running to separate this shut-down from the last.
    // The flag was cleared first, since the confirmed Force Off above had left it true and the
    // check below expects false.
    app.ui_actions_rail(ui, p);
    vm.shutdown_wait.store(machines::ShutdownWait::Unreachable);
    machines::set_status(vm, VmStatus::shutting_down(machines::UNREACHABLE_MONITOR_NOTE));
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows(common::fill("⚠  {}", machines::UNREACHABLE_MONITOR_NOTE)));
    EXPECT_TRUE(ui.shows(app::UNREACHABLE_MONITOR_TEXT));
    EXPECT_TRUE(ui.shows(app::KEEP_WAITING_LABEL));
    EXPECT_TRUE(ui.shows(app::FORCE_OFF_LABEL));
    EXPECT_FALSE(vm.force_off.load());
    // Status and wait state are put back because they are kept by machine name beyond this
    // fixture.
    machines::set_status(vm, VmStatus::stopped());
    vm.shutdown_wait.store(machines::ShutdownWait::Asked);
}

// A guest QEMU stopped reads as a failure: the rail says why with QEMU's last words, offers no
// Shut Down, and ends it only through Force Off's confirmation; where the hypervisor is the cause it
// offers the restart under software emulation, which sets the machine's choice.
TEST_F(Pages, AGuestQemuStoppedShowsWhyAndItsWaysOut) {
    auto p = profile("rail-stopped");
    // The profile must be on disk because the restart button below changes the stored
    // acceleration, which is then read back from the file.
    ASSERT_TRUE(vm_profile::save(p).ok());
    auto& vm = machines::shared_for(p.name);
    const std::string why = "The guest stopped: KVM could not run its firmware (emulation failure)";
    // The three parts are the reason, QEMU's last lines and whether the hypervisor is to blame.
    // The last one is false here, so no software restart is offered; further down the same stop is
    // set with true and the button appears.
    vm.guest_stop.set(machines::GuestStop{why, {"KVM internal error. Suberror: 1", "emulation failure"}, false});
    machines::set_status(vm, VmStatus::guest_stopped(why));
    EXPECT_EQ(app::status_colour(machines::current_status(p.name)), th::RED);
    // One reason is shown with two prefixes: the status text puts "Failed: " before it and the
    // rail a cross.
    EXPECT_EQ(app::status_text(machines::current_status(p.name)), "Failed: " + why);
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows("✖  " + why));
    EXPECT_TRUE(ui.shows("KVM internal error. Suberror: 1"));
    EXPECT_TRUE(ui.shows("emulation failure"));
    EXPECT_FALSE(ui.find("⏹  Shut Down")->enabled) << "a stopped guest cannot shut down";
    EXPECT_TRUE(ui.shows(app::FORCE_OFF_LABEL));
    EXPECT_FALSE(ui.shows(app::RESTART_SOFTWARE_LABEL)) << "not where the hypervisor is not the cause";

    vm.guest_stop.set(machines::GuestStop{why, {"emulation failure"}, true});
    ui.reset();
    ui.clicks = {app::RESTART_SOFTWARE_LABEL};
    app.ui_actions_rail(ui, p);
    // Read straight after the click without waiting, so the choice has to be saved during the draw
    // itself, before the restart job is done.
    EXPECT_EQ(vm_profile::load(p.name)->acceleration, vm_profile::Acceleration::Software);
    // Waits for the job to end, not merely to appear. The status is set by hand next, and a
    // restart still at work could overwrite it. The job is found by target and description because
    // the registry holds other jobs as well.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            for (const auto& j : jobs::snapshot())
                if (j.target == p.name && j.description == "Restart VM" && j.state != jobs::JobState::Running)
                    return true;
            return false;
        },
        std::chrono::seconds(20)))
        << "the restart ran (and, with no disk here, failed on its own)";

    machines::set_status(vm, VmStatus::guest_stopped(why));
    ui.reset();
    ui.clicks = {app::FORCE_OFF_LABEL};
    app.ui_actions_rail(ui, p);
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows(app::force_off_warning()));
    EXPECT_TRUE(machines::current_status(p.name).is_guest_stopped()) << "nothing ends before the answer";
    ui.reset();
    ui.clicks = {app::FORCE_OFF_LABEL};
    app.ui_actions_rail(ui, p);
    // Ending QEMU happens in the background, so the stopped state is polled for. The recorded stop
    // must then be gone too, or the rail would keep showing the reason of a run that is over.
    EXPECT_TRUE(testing_support::eventually([&] { return machines::current_status(p.name) == VmStatus::stopped(); },
                                            std::chrono::seconds(20)));
    EXPECT_FALSE(vm.guest_stop.get());
}

// The acceleration row of a stopped machine offers the three choices and says what the current
// one comes to here; the CPU list offers "host" only where the hypervisor will run the machine.
TEST_F(Pages, AccelerationChoiceAndTheHostCpuModel) {
    // Two made-up probe results, assigned to app.hypervisor in turn, so the outcome does not
    // depend on whether this host has KVM. The last field is the reason it cannot be used, empty
    // where it can, and the page repeats it word for word.
    const platform::Hypervisor kvm{"kvm", "KVM", true, {}};
    const platform::Hypervisor no_kvm{"kvm", "KVM", false, "/dev/kvm cannot be opened by this account (No such file or directory)"};
    auto p = profile("accel-row");
    ASSERT_TRUE(vm_profile::save(p).ok());
    // The model list and the open picker are set directly, which saves asking QEMU for its models
    // and clicking the picker open.
    app.cpu_models = {"qemu64", "host", "Broadwell"};
    app.cpu_picker_open = true;
    app.hypervisor = no_kvm;
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    for (const char* label : {"Automatic", "KVM", "Software emulation"}) EXPECT_TRUE(ui.shows(label)) << label;
    EXPECT_TRUE(ui.find("Automatic")->selected);
    EXPECT_TRUE(ui.shows("software emulation on this host: " + no_kvm.why_not));
    // shows() matches a whole item, not a part of one: the line checked just above contains the
    // word "host", and yet this must be false.
    EXPECT_FALSE(ui.shows("host")) << "no hypervisor here";
    // The expected sentence is built with the same functions the app offers for it. The result of
    // host_cpu_missing_reason is dereferenced unchecked, which relies on Automatic without a
    // hypervisor having a reason.
    EXPECT_TRUE(ui.shows(app::host_cpu_missing_text(
        *machines::host_cpu_missing_reason(vm_profile::Acceleration::Automatic, no_kvm), no_kvm)));
    EXPECT_TRUE(ui.shows("Broadwell"));

    app.hypervisor = kvm;
    ui.reset();
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_TRUE(ui.shows("host"));
    EXPECT_TRUE(ui.shows("KVM on this host"));
    ui.reset();
    ui.clicks = {"Software emulation"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    // The click saved the choice to the profile file and the page draws from the profile it is
    // given, so p is read back here. Without it the next draw would still show Automatic.
    p = *vm_profile::load(p.name);
    EXPECT_EQ(p.acceleration, vm_profile::Acceleration::Software);
    ui.reset();
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_FALSE(ui.shows("host")) << "software emulation has no real processor to hand over";
    EXPECT_TRUE(ui.shows("\"host\" is not offered: it needs KVM, and this machine is set to Software emulation."));

    // For a running machine the choices give way to one line naming the current one, since the
    // accelerator is fixed when QEMU starts.
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    ui.reset();
    app.ui_tab_overview(ui, p, VmStatus::running(), {});
    EXPECT_TRUE(ui.shows("Software emulation — stop the VM to change it"));
    EXPECT_FALSE(ui.shows("Automatic"));
    machines::set_status(machines::shared_for(p.name), VmStatus::stopped());
    app.cpu_picker_open = false;
}

// A running machine whose guest is paused (a failed revert leaves "restore-vm") gets a panel that
// says so and offers to resume or stop it; a running guest gets none.
TEST_F(Pages, APausedGuestIsOfferedResumeAndStop) {
    auto p = profile("rail-paused");
    auto& vm = machines::shared_for(p.name);
    machines::set_status(vm, VmStatus::running());
    // Two states are kept apart here: the machine's status stays running throughout, and
    // guest_status carries QEMU's own word for what the guest is doing. The panel goes by the
    // second.
    vm.guest_status.set("running");
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.shows("⚠  The guest is paused"));
    vm.guest_status.set("restore-vm");
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows("⚠  The guest is paused"));
    EXPECT_TRUE(ui.shows(app::paused_guest_text("restore-vm")));
    EXPECT_NE(app::paused_guest_text("restore-vm").find("A revert to a checkpoint failed"), std::string::npos);
    EXPECT_NE(app::paused_guest_text("paused").find("whatever it had not written to its disk is lost"),
              std::string::npos);
    ui.reset();
    ui.clicks = {app::RESUME_LABEL};
    app.ui_actions_rail(ui, p);
    // Looks just for the presence of the job and not for its outcome, because no QEMU stands
    // behind this machine that could resume.
    auto resume = testing_support::eventually(
        [&] {
            for (const auto& j : jobs::snapshot())
                if (j.target == p.name && j.description == "Resume VM") return true;
            return false;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(resume);
    ui.reset();
    ui.clicks = {app::STOP_PAUSED_LABEL};
    app.ui_actions_rail(ui, p);
    // Unlike Force Off on a shut-down, this button acts on the first click: the flag is read right
    // after the one draw that carried it.
    EXPECT_TRUE(vm.force_off.load()) << "a paused guest cannot answer the power button";
    EXPECT_TRUE(testing_support::eventually([&] { return machines::current_status(p.name) == VmStatus::stopped(); },
                                            std::chrono::seconds(20)));
    vm.guest_status.set(std::nullopt);
}

// Without a monitor socket the guest cannot be asked to shut down: Shut Down asks first, and only
// the confirmation ends QEMU. With one, it shuts down at once.
TEST_F(Pages, ShutDownWithoutMonitorAsksBeforeEndingQemu) {
    auto p = profile("rail-nomon");
    // Nothing creates a monitor socket for this name, and that absence is what leads the rail to
    // the question.
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    // shows() compares whole items, so fragments of a longer sentence need this substring search
    // over the recorded texts. Items of other kinds, such as buttons, are left out.
    auto says = [&](std::string_view part) {
        for (const auto& i : ui.items)
            if (i.kind == "text" && i.text.find(part) != std::string::npos) return true;
        return false;
    };
    // Cancel goes first so that the running check in the second pass also proves that cancelling
    // ended nothing. The second answer does end the machine, which the checks after the loop rely
    // on.
    for (const char* answer : {"Cancel", "⏹  End QEMU"}) {
        SCOPED_TRACE(answer);
        ui.reset();
        ui.clicks = {"⏹  Shut Down"};
        app.ui_actions_rail(ui, p);
        EXPECT_EQ(machines::current_status(p.name), VmStatus::running()) << "nothing is ended before the answer";
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_TRUE(ui.shows("⚠  The monitor cannot be reached"));
        EXPECT_TRUE(says("The guest will not be asked to shut down. QEMU will be told to end"));
        EXPECT_TRUE(says("killed if it is still running after 10 seconds"));
        // Makes sure the answer is really on screen before it is clicked, so a changed label fails
        // here and not as a puzzling status further on.
        ASSERT_TRUE(ui.find(answer));
        ui.reset();
        ui.clicks = {answer};
        app.ui_actions_rail(ui, p);
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_FALSE(ui.shows("⚠  The monitor cannot be reached"));
    }
    EXPECT_NE(machines::current_status(p.name), VmStatus::running());
    EXPECT_TRUE(testing_support::eventually([&] { return machines::current_status(p.name) == VmStatus::stopped(); },
                                            std::chrono::seconds(20)));

    auto q = profile("rail-mon");
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    // An empty ordinary file at the socket path is enough: the rail decides whether to ask by the
    // path being there, not by talking to a monitor. The runtime directory has to be made first
    // for the file to be written.
    testing_support::write_text(*vm_profile::qmp_socket_path(q.name), "");
    machines::set_status(machines::shared_for(q.name), VmStatus::running());
    ui.reset();
    ui.clicks = {"⏹  Shut Down"};
    app.ui_actions_rail(ui, q);
    EXPECT_NE(machines::current_status(q.name), VmStatus::running());
    EXPECT_FALSE(app.confirm_end_qemu);
}

// A shut-down waits for a checkpoint of its own machine, and the rail says so.
TEST_F(Pages, ShutDownWaitingForACheckpointSaysSo) {
    auto p = profile("rail-wait");
    machines::set_status(machines::shared_for(p.name), VmStatus::shutting_down());
    {
        // A checkpoint of another machine must not hold this one up, so the rail is first searched
        // for the waiting line while just a foreign job runs.
        RunningJob other(jobs::JobKind::Checkpoint, "rail-other");
        app.ui_actions_rail(ui, p);
        for (const auto& i : ui.items) EXPECT_EQ(i.text.find("Waiting for"), std::string::npos) << i.text;
    }
    // Pushed by hand because the rail quotes the job's description, and the guard class has a
    // fixed one. It therefore needs the explicit finish below, or it would count as running in the
    // next case.
    auto id = jobs::push(jobs::JobKind::Checkpoint, p.name, "Checkpoint 'before'");
    ui.reset();
    app.ui_actions_rail(ui, p);
    const auto* waiting = ui.find("Waiting for \"Checkpoint 'before'\" to finish before shutting down");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->colour, th::AMBER);
    jobs::finish(id, common::Outcome(std::string("done")));
    machines::set_status(machines::shared_for(p.name), VmStatus::stopped());
}

TEST_F(Pages, CheckpointTakeRulesStopped) {
    auto p = profile("cp-stopped");
    // Scripts what is typed into the field of that id. The space in the middle makes the name
    // unusable, while the spaces around the name in the next draw are cut off and do no harm.
    ui.typed["checkpoint_name"] = "two words";
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_FALSE(ui.find("📷  Take Checkpoint")->enabled);
    EXPECT_EQ(ui.find("letters, numbers, - _ . only")->colour, th::RED);
    EXPECT_TRUE(ui.shows("VM is stopped — this takes a disk-only checkpoint (no guest RAM saved)."));
    EXPECT_FALSE(ui.shows("⚠  This VM is running"));

    ui.reset();
    ui.typed["checkpoint_name"] = "  clean-install  ";
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_TRUE(ui.find("📷  Take Checkpoint")->enabled) << "the name is trimmed";
    EXPECT_FALSE(ui.shows("letters, numbers, - _ . only"));
    {
        RunningJob other(jobs::JobKind::Checkpoint, "some-other-machine");
        ui.reset();
        app.ui_tab_snapshots(ui, p, VmStatus::stopped());
        EXPECT_FALSE(ui.find("📷  Take Checkpoint")->enabled) << "a checkpoint job anywhere blocks taking";
    }
}

TEST_F(Pages, LiveCheckpointNeedsTheAcknowledgement) {
    auto p = profile("cp-live");
    app.new_checkpoint_name = "live-1";
    app.ui_tab_snapshots(ui, p, VmStatus::running());
    // The name is fine, so the button can be off for one reason alone: the box about guest RAM has
    // not been ticked. Ticking it and taking the checkpoint are then done in separate frames.
    EXPECT_FALSE(ui.find("📷  Take Live Checkpoint")->enabled);
    EXPECT_EQ(ui.find("⚠  This VM is running")->colour, th::AMBER);
    EXPECT_TRUE(ui.find("I understand — include guest RAM"));

    ui.reset();
    ui.toggles = {"I understand — include guest RAM"};
    app.ui_tab_snapshots(ui, p, VmStatus::running());
    EXPECT_TRUE(app.include_ram_ack);
    ui.reset();
    ui.clicks = {"📷  Take Live Checkpoint"};
    app.ui_tab_snapshots(ui, p, VmStatus::running());
    // Taking a live checkpoint clears both the name and the tick, so the next one has to be
    // acknowledged again and one consent does not cover later checkpoints.
    EXPECT_TRUE(app.new_checkpoint_name.empty());
    EXPECT_FALSE(app.include_ram_ack);
    auto all = jobs::snapshot();
    // Found by target, since the registry is shared by the whole process. The state is not checked
    // because the job may already have failed for lack of a running QEMU.
    auto it = std::find_if(all.begin(), all.end(), [&](const jobs::Job& j) { return j.target == p.name; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->kind, jobs::JobKind::Checkpoint);
    EXPECT_EQ(it->description, "Checkpoint 'live-1'");
}

TEST_F(Pages, CheckpointListAndActions) {
    auto p = profile("cp-list");
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    for (const char* h : {"NAME", "CREATED", "CONTENTS"}) EXPECT_EQ(ui.find(h)->colour, th::MUTED) << h;
    EXPECT_TRUE(ui.shows("No checkpoints on this disk yet."));
    EXPECT_FALSE(ui.find("↩  Revert to Checkpoint")->enabled);

    ui.reset();
    // A list that could not be read is not the same as an empty one: the error takes the place of
    // "No checkpoints", and the column heads stay.
    app.snapshots_error = "qemu-img: Could not open 'x'";
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_EQ(ui.find("qemu-img: Could not open 'x'")->colour, th::RED);
    EXPECT_FALSE(ui.shows("No checkpoints on this disk yet."));
    EXPECT_TRUE(ui.shows("NAME"));

    app.snapshots_error.reset();
    // The third field is the size of the saved guest memory. With 0 the row reads "disk only";
    // with 2ull << 30, which is 2147483648 bytes, it reads as disk plus RAM in amber.
    app.snapshots = {{"base", "2024-01-02 03:04 UTC", 0}, {"live", "2024-01-03 00:00 UTC", 2ull << 30}};
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_EQ(ui.find("disk only")->colour, th::MUTED);
    const auto live = "disk + " + machines::format_bytes_short(2ull << 30) + " RAM";
    EXPECT_EQ(ui.find(live)->colour, th::AMBER);
    EXPECT_EQ(ui.find(live)->tooltip, "Contains saved guest memory");
    EXPECT_FALSE(ui.find("🗑  Delete")->enabled) << "nothing chosen yet";

    ui.reset();
    ui.clicks = {"live"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    // These entries carry no ID, so the name serves as the key of the chosen row. Where entries do
    // have an ID, as in the cases below, the ID is the key.
    EXPECT_EQ(app.selected_checkpoint, "live");
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_TRUE(ui.find("live")->selected);
    EXPECT_TRUE(ui.find("↩  Revert to Checkpoint")->enabled);
    {
        RunningJob other(jobs::JobKind::Checkpoint, "elsewhere");
        ui.reset();
        app.ui_tab_snapshots(ui, p, VmStatus::stopped());
        EXPECT_FALSE(ui.find("↩  Revert to Checkpoint")->enabled);
        EXPECT_FALSE(ui.find("🗑  Delete")->enabled);
    }
    // snapshots_for names the machine whose list is held. It is set here so that the refresh click
    // has something to clear; with it empty, the list no longer counts as loaded.
    app.snapshots_for = p.name;
    ui.reset();
    ui.clicks = {"⟳"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_FALSE(app.snapshots_for) << "refresh forces a reload";
}

// Two checkpoints of one name on a real disk: a row is chosen by itself, and Delete takes exactly
// that entry off the disk.
TEST_F(Pages, CheckpointRowsOfOneNameAreChosenAndDeletedOneAtATime) {
    auto p = profile("cp-twins");
    std::filesystem::create_directories(p.qcow2_path.parent_path());
    testing_support::make_qcow2(p.qcow2_path);
    // qemu-img accepts a second snapshot of the same name and gives it an ID of its own, which
    // makes the twins. They can be told apart by ID alone.
    for (int i = 0; i < 2; ++i) {
        platform::Command cmd;
        cmd.program = "/usr/bin/qemu-img";
        cmd.args = {"snapshot", "-c", "dup", p.qcow2_path.string()};
        auto out = platform::run_capture(cmd);
        ASSERT_TRUE(out.ok() && out->status.success());
    }
    auto listed = tasks::block_on(machines::list_snapshots(p));
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    app.snapshots = *listed;
    // The rows are pointers to items held by ui, so they are good until the next reset. That is
    // why the list is fetched again after every redraw that is inspected.
    auto dup_rows = [&] {
        std::vector<const app_test::Item*> rows;
        for (const auto* b : ui.all("button"))
            if (b->text == "dup") rows.push_back(b);
        return rows;
    };

    ui.clicks = {"dup"};  // both rows show this text, so the recording layer clicks both
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    auto rows = dup_rows();
    ASSERT_EQ(rows.size(), 2u);
    // Both buttons were clicked, but one key can be held at a time. For two booleans, being
    // unequal means that exactly one row is marked.
    EXPECT_NE(rows[0]->selected, rows[1]->selected) << "one row chosen, not every row of the name";

    // Chooses the first twin by its key, since a click by label would hit both rows again. Which
    // of the two is deleted is then known.
    app.selected_checkpoint = app::checkpoint_key((*listed)[0]);
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    rows = dup_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]->selected);
    EXPECT_FALSE(rows[1]->selected);
    ui.reset();
    ui.clicks = {"🗑  Delete"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    ui.reset();
    ui.clicks = {"🗑  Delete Checkpoint"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    auto all = jobs::snapshot();
    auto job = std::find_if(all.begin(), all.end(), [&](const jobs::Job& j) { return j.target == p.name; });
    ASSERT_NE(job, all.end());
    EXPECT_EQ(job->description, "Delete 'dup'");
    EXPECT_EQ(job->result, "Checkpoint 'dup' deleted");
    auto left = tasks::block_on(machines::list_snapshots(p));
    ASSERT_TRUE(left.ok()) << left.error();
    // Compares whole entries and not just the count, so the survivor must be the second twin. A
    // deletion that went by name could remove the wrong one and still leave a list of one.
    EXPECT_EQ(*left, std::vector<machines::Snapshot>{(*listed)[1]});
}

// Revert and Delete each ask first, naming what is thrown away; Cancel or another choice starts nothing.
TEST_F(Pages, CheckpointRevertAndDeleteAskFirst) {
    auto p = profile("cp-ask");
    app.snapshots = {{"base", "2024-01-02 03:04 UTC", 0, "1"}, {"live", "2024-01-03 00:00 UTC", 2ull << 30, "2"}};
    app.selected_checkpoint = "2";
    // One call is one frame: old input and output go, the given clicks are scripted, the page is
    // drawn. A call with no clicks is used to look at what the click before it led to.
    auto draw = [&](std::set<std::string> clicks, VmStatus status) {
        ui.reset();
        ui.clicks = std::move(clicks);
        app.ui_tab_snapshots(ui, p, status);
    };
    const auto ram = machines::format_bytes_short(2ull << 30);
    // One row for each question: the button that opens it, the status it is asked in, the lines it
    // must show, the button that confirms and the job that results. Revert is asked on a running
    // machine because the line about lost guest memory belongs there. The first line also serves
    // to tell whether the question is open.
    struct Case {
        const char* button;
        VmStatus status;
        std::vector<std::string> lines;
        const char* confirm;
        const char* job;
    } cases[] = {
        {"↩  Revert to Checkpoint", VmStatus::running(),
         {"⚠  Revert cp-ask to checkpoint 'live' (2024-01-03 00:00 UTC)?",
          "Everything written to the disk since 2024-01-03 00:00 UTC is discarded for good.",
          "The running guest is put back into the checkpoint's memory: whatever is open in it now, saved or not, is "
          "lost.",
          "The checkpoint itself stays on the disk."},
         "↩  Revert", "Revert to 'live'"},
        {"🗑  Delete", VmStatus::stopped(),
         {"⚠  Delete checkpoint 'live' (2024-01-03 00:00 UTC) from the disk of cp-ask?",
          "The checkpoint and the " + ram +
              " of guest memory saved with it are removed for good: the machine can never be reverted to it again.",
          "The disk's current contents are not changed."},
         "🗑  Delete Checkpoint", "Delete 'live'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        draw({c.button}, c.status);
        draw({}, c.status);
        for (const auto& line : c.lines) EXPECT_TRUE(ui.shows(line)) << line;
        EXPECT_EQ(ui.find(c.lines[0])->colour, th::AMBER);
        draw({"Cancel"}, c.status);
        draw({}, c.status);
        EXPECT_FALSE(ui.shows(c.lines[0])) << "Cancel closes the question";

        draw({c.button}, c.status);
        // The open question was about checkpoint "2". If it stayed while "1" is chosen, its
        // confirmation could be taken for the wrong checkpoint, so changing the row has to close
        // it.
        app.selected_checkpoint = "1";  // another row chosen: the question was about the other one
        draw({}, c.status);
        EXPECT_FALSE(ui.shows(c.lines[0]));
        EXPECT_FALSE(ui.shows(c.confirm));
        app.selected_checkpoint = "2";

        // Counts jobs in whatever state they are, so one that failed at once for lack of a disk
        // still counts. The figure has to go from 0 after the first click to 1 after the
        // confirming one.
        auto asked_for = [&] {
            auto all = jobs::snapshot();
            return std::count_if(all.begin(), all.end(),
                                 [&](const jobs::Job& j) { return j.target == p.name && j.description == c.job; });
        };
        draw({c.button}, c.status);
        EXPECT_EQ(asked_for(), 0);
        draw({c.confirm}, c.status);
        EXPECT_EQ(asked_for(), 1);
        // A running checkpoint job turns off Revert and Delete for the whole program, so the next
        // pass could not open its question until this one has ended.
        EXPECT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
        draw({}, c.status);
        EXPECT_FALSE(ui.shows(c.lines[0])) << "the question goes once answered";
    }
}

TEST_F(Pages, CheckpointNumberNamesAreNotTaken) {
    auto p = profile("cp-numbers");
    // These names consist of permitted characters, "-1" included, but qemu-img takes either an ID
    // or a name in the same place, so a number could pick out the wrong checkpoint. One letter, as
    // in "v007" below, is enough to make the name usable, and the hint about characters must not
    // appear beside this one.
    for (const char* n : {"007", "-1", "0", "12"}) {
        ui.reset();
        ui.typed["checkpoint_name"] = n;
        app.ui_tab_snapshots(ui, p, VmStatus::stopped());
        EXPECT_FALSE(ui.find("📷  Take Checkpoint")->enabled) << n;
        const auto* hint = ui.find("digits alone could be taken for a checkpoint ID");
        ASSERT_TRUE(hint) << n;
        EXPECT_EQ(hint->colour, th::RED) << n;
        EXPECT_FALSE(ui.shows("letters, numbers, - _ . only")) << n;
    }
    ui.reset();
    ui.typed["checkpoint_name"] = "v007";
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_TRUE(ui.find("📷  Take Checkpoint")->enabled);
    EXPECT_FALSE(ui.shows("digits alone could be taken for a checkpoint ID"));
}

TEST_F(Pages, CreateFormNameRules) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    ASSERT_TRUE(vm_profile::save(profile("taken")));
    // Each row gives a name, whether the button is on and whether the hint shows. The two are not
    // simply opposites: an empty name turns the button off without an error, as nothing has been
    // typed yet. Surrounding spaces are trimmed, letters beyond ASCII are accepted, and an emoji
    // or a space inside is not.
    struct Case {
        const char* name;
        bool enabled;
        bool message;
    } cases[] = {{" web1 ", true, false}, {"web 1", false, true}, {"taken", false, true}, {"", false, false},
                 {"a-b_C9", true, false}, {"ünï", true, false}, {"ünï 🚀", false, true}};
    for (const auto& c : cases) {
        ui.reset();
        app.new_name = c.name;
        app.ui_create_form(ui);
        EXPECT_EQ(ui.find("Create VM")->enabled, c.enabled) << c.name;
        // find() gives null for an item that was not drawn, so its presence is compared first and
        // the colour read just when there is one.
        const auto* msg = ui.find("Name must be unique and only contain letters, numbers, '-' or '_'.");
        EXPECT_EQ(msg != nullptr, c.message) << c.name;
        if (msg) {
            EXPECT_EQ(msg->colour, th::RED);
        }
    }
}

// A name the program could never use for its files is refused with the limit it passes, before
// anything is made.
TEST_F(Pages, CreateFormRefusesANameThatCanNeverWork) {
    for (const std::string& name : {std::string(100, 'x'), std::string(260, 'y')}) {
        ui.reset();
        app.new_name = name;
        app.ui_create_form(ui);
        EXPECT_FALSE(ui.find("Create VM")->enabled) << name.size();
        // The expected text comes from the rule's own function, so the test holds the form to that
        // rule without repeating its limit. The general hint must be absent because the characters
        // are fine and the length is the trouble.
        auto why = vm_profile::name_problem(name);
        ASSERT_TRUE(why);
        EXPECT_EQ(ui.find(*why)->colour, th::RED);
        EXPECT_FALSE(ui.shows("Name must be unique and only contain letters, numbers, '-' or '_'."));
    }
}

TEST_F(Pages, CreateFormRefusesADiskAnotherProfileNames) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto holder = profile("holder");
    // The same path in another spelling, and no file at it. The form has to compare normalised
    // paths, because asking the file system whether two files are the same gives no answer for a
    // file that does not exist. The message below shows the plain spelling without the dot.
    holder.qcow2_path = vm_profile::vm_dir() / "." / "later.qcow2";  // not made yet
    ASSERT_TRUE(vm_profile::save(holder));
    app.new_name = "later";
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.find("Create VM")->enabled);
    const auto* why = ui.find("later's disk " + (vm_profile::vm_dir() / "later.qcow2").string() +
                              " is already the disk of holder.");
    ASSERT_TRUE(why);
    EXPECT_EQ(why->colour, th::RED);
    ui.reset();
    app.new_name = "elsewhere";
    app.ui_create_form(ui);
    EXPECT_TRUE(ui.find("Create VM")->enabled);
}

// The form's firmware row picks the new machine's firmware, names firmware that is missing, and
// the machine is created with the one picked.
TEST_F(Pages, CreateFormFirmwareChoice) {
    EXPECT_EQ(app.new_firmware, vm_profile::Firmware::Bios);
    ui.clicks = {"UEFI with Secure Boot"};
    // A path that does not exist makes this firmware count as missing on every host. The first
    // draw takes the click and the second shows its effect, so the override must stay until both
    // are done and is then cleared before the machine is created.
    tools::set_override(tools::Tool::SecureFirmwareCode, std::filesystem::path("/nonexistent/CODE.fd"));
    app.ui_create_form(ui);
    ui.reset();
    app.ui_create_form(ui);
    tools::set_override(tools::Tool::SecureFirmwareCode, std::nullopt);
    EXPECT_EQ(app.new_firmware, vm_profile::Firmware::UefiSecure);
    const auto* why = ui.find("UEFI firmware not found at /nonexistent/CODE.fd — get it from " +
                              tools::download_page(tools::Tool::SecureFirmwareCode));
    ASSERT_TRUE(why);
    EXPECT_EQ(why->colour, th::RED);

    ui.reset();
    app.new_name = "made-secure";
    // 4 is the least the disk size field accepts, so the image made here stays as small as the
    // form allows.
    app.new_disk_gb = 4;
    ui.clicks = {"Create VM"};
    app.ui_create_form(ui);
    ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    // Reads the profile from disk, because the point is what the create job stored and not what
    // the form held.
    auto made = vm_profile::load("made-secure");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->firmware, vm_profile::Firmware::UefiSecure);
}

TEST_F(Pages, CreateFormPortEntry) {
    // Puts the text into the box and clicks Add in the same frame, so the message or the new port
    // can be read straight after the call.
    auto add = [&](const char* text) {
        ui.reset();
        app.new_port_text = text;
        ui.clicks = {"Add"};
        app.ui_create_form(ui);
    };
    add("70000");
    EXPECT_EQ(ui.find("70000 is above 65535, the highest port.")->colour, th::RED);
    add("0");
    EXPECT_EQ(ui.find("Port 0 cannot be forwarded: ports run from 1 to 65535.")->colour, th::RED);
    add("abc");
    add("-5");
    EXPECT_TRUE(ui.shows("\"-5\" is not a port number: ports run from 1 to 65535."));
    EXPECT_TRUE(app.new_udp_ports.empty());
    EXPECT_EQ(app.new_port_text, "-5") << "a refused entry stays in the box";
    // The sign is part of the number's spelling, so "+4434" is taken as 4434, whereas "-5" above
    // was refused with its text quoted back.
    add("+4434");
    EXPECT_FALSE(app.new_port_error) << "a port taken clears the reason";
    EXPECT_EQ(app.new_udp_ports, (std::vector<std::uint16_t>{4434}));
    EXPECT_TRUE(app.new_port_text.empty());
    add("4434");
    EXPECT_EQ(app.new_udp_ports.size(), 1u);
    EXPECT_TRUE(app.new_port_text.empty()) << "a duplicate only empties the box";
    // The list already holds 4434, so the first press adds 4435, 4436 and 4437 and the second adds
    // nothing. Pressing twice shows that the defaults are merged in and not appended.
    for (int i = 0; i < 2; ++i) {
        ui.reset();
        ui.clicks = {"Use Corvane defaults (4434-4437)"};
        app.ui_create_form(ui);
    }
    EXPECT_EQ(app.new_udp_ports, (std::vector<std::uint16_t>{4434, 4435, 4436, 4437}));
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_TRUE(ui.shows("4436"));
    ui.reset();
    ui.clicks = {"✕"};  // every chip's button: only one is removed per frame
    app.ui_create_form(ui);
    EXPECT_EQ(app.new_udp_ports.size(), 3u);
}

// Enter creates only what the form shows without an error: a bad port on screen stops it, a good
// one typed and not added yet goes in; Enter in the port field keeps typing there.
TEST_F(Pages, CreateFormEnterNeverSubmitsPastAnError) {
    std::filesystem::create_directories(vm_profile::vm_dir() / "profiles");
    app.open_create_form();
    app.new_name = "entered";
    app.new_disk_gb = 4;
    // One frame of the form with the keys pressed, the field being edited and the text typed into
    // it. The default arguments mean no field is edited, which is how Enter elsewhere in the form
    // is scripted.
    auto frame = [&](std::set<app::Key> keys, std::set<std::string> editing = {},
                     std::map<std::string, std::string> typed = {}) {
        ui.reset();
        ui.keys = std::move(keys);
        ui.editing = std::move(editing);
        ui.typed = std::move(typed);
        app.ui_create_form(ui);
    };
    frame({app::Key::Enter}, {"new_port"}, {{"new_port", "99999"}});
    EXPECT_TRUE(ui.shows("99999 is above 65535, the highest port."));
    EXPECT_FALSE(app.creating);
    frame({app::Key::Enter});  // Enter elsewhere in the form, the error still on screen
    EXPECT_FALSE(app.creating) << "nothing is created while the form shows an error";
    EXPECT_FALSE(ui.find("Create VM")->enabled);

    // Clears the message so that what stops the next Enter is the unadded text itself and not an
    // error left on screen.
    app.new_port_error.reset();
    app.new_port_text = "70000";  // typed, never added: the same error, and still no create
    frame({app::Key::Enter});
    EXPECT_FALSE(app.creating);
    EXPECT_TRUE(ui.shows("70000 is above 65535, the highest port."));

    app.new_port_text.clear();
    frame({app::Key::Enter}, {"new_port"}, {{"new_port", "4440"}});
    EXPECT_EQ(app.new_udp_ports, std::vector<std::uint16_t>{4440});
    EXPECT_FALSE(app.creating) << "Enter in the port field adds the port only";
    frame({});
    EXPECT_TRUE(ui.find("new_port")->focused) << "the port field is typed in again";

    // A good port that was typed but not added. Enter outside the port field submits the form and
    // takes it along, so the machine ends up with 4440 and 4441.
    app.new_port_text = "4441";
    frame({app::Key::Enter});
    ASSERT_TRUE(app.creating);
    // The job's result is collected by update_state, so the poll has to call it: app.creating
    // would stay true however long one waited.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            app.update_state(std::chrono::steady_clock::now());
            return !app.creating;
        },
        std::chrono::seconds(20)));
    auto made = vm_profile::load("entered");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->extra_udp_hostfwds, (std::vector<std::uint16_t>{4440, 4441})) << "the port typed went in too";
}

// Escape closes the form; opening it again shows none of the half-made machine, and a chooser
// still open from it hands its file to nobody.
TEST_F(Pages, CreateFormReopensClean) {
    app.open_create_form();
    app.new_name = "testvmalpha";
    app.new_port_text = "44";
    app.new_ram_mb = 8192;
    app.new_udp_ports = {4434};
    app.field_notes["new_disk_gb"] = "2 is less than 4, the least it can be: it was set to 4";
    // Stands in for an open file chooser: the app gets the receiving end, and the test keeps the
    // sending end to answer after the form has closed. Closing or reopening must drop the
    // receiver, which makes the late send report failure.
    auto [tx, rx] = tasks::oneshot<app::FileAnswer>();
    app.iso_dialog_rx = std::move(rx);
    ui.keys = {app::Key::Escape};
    app.ui_create_form(ui);
    EXPECT_FALSE(app.show_create_form);
    ui.reset();
    ui.clicks = {"➕  New VM"};
    app.ui_machine_list(ui, {});
    ASSERT_TRUE(app.show_create_form);
    EXPECT_TRUE(app.new_name.empty());
    EXPECT_TRUE(app.new_port_text.empty());
    EXPECT_TRUE(app.new_udp_ports.empty());
    // Compared with a freshly built app, so the default memory size is not written down a second
    // time here.
    EXPECT_EQ(app.new_ram_mb, app::VandryApp{}.new_ram_mb);
    EXPECT_TRUE(app.field_notes.empty());
    EXPECT_FALSE(tx.send(std::optional<std::filesystem::path>("/isos/late.iso"))) << "nobody waits for it";
    app.update_state(std::chrono::steady_clock::now());
    EXPECT_FALSE(app.new_iso_path);
}

// Typed into a number field and left: the value is the one typed, and the create job gets it.
TEST_F(Pages, CreateFormNumberFieldsKeepWhatIsTyped) {
    app.open_create_form();
    // Scripts the text left in each number field. 3000 and 1 are within range and are kept as
    // typed; 2 for the disk is below the least of 4, so it is raised and a note explains the
    // change in the next frame.
    ui.numbers = {{"new_ram_mb", "3000"}, {"new_cpus", "1"}, {"new_disk_gb", "2"}};
    app.ui_create_form(ui);
    EXPECT_EQ(app.new_ram_mb, 3000u);
    EXPECT_EQ(app.new_cpus, 1u);
    EXPECT_EQ(app.new_disk_gb, 4u);
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_EQ(ui.find("2 is less than 4, the least it can be: it was set to 4")->colour, th::AMBER);
    EXPECT_EQ(ui.find("new_cpus")->top, static_cast<float>(app::host_cpu_limit())) << "the host's count caps CPUs";
    app.lifecycle.import_source = "/elsewhere/old.img";
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.find("new_disk_gb")) << "an existing disk brings its own size";
    EXPECT_TRUE(ui.shows("the existing disk's own size"));
}

TEST_F(Pages, CreateButtonRunsTheRealCreateJob) {
    std::filesystem::create_directories(vm_profile::vm_dir() / "profiles");
    app.new_name = "fresh";
    app.new_disk_gb = 4;
    app.show_create_form = true;
    ui.clicks = {"Create VM"};
    app.ui_create_form(ui);
    // The click starts the creation and returns at once. creating locks the form meanwhile, and
    // create_rx is where update_state later picks up the result.
    ASSERT_TRUE(app.creating);
    ASSERT_TRUE(app.create_rx);
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.find("Create VM")->enabled) << "one creation at a time";
    EXPECT_EQ(ui.find("Creating disk…")->colour, th::AMBER);

    ASSERT_TRUE(testing_support::eventually(
        [&] {
            app.update_state(std::chrono::steady_clock::now());
            return !app.creating;
        },
        std::chrono::seconds(20)));
    // These follow from update_state taking in a success: the new machine is selected, the form
    // closes and its name is emptied for next time.
    EXPECT_EQ(app.selected, "fresh");
    EXPECT_FALSE(app.show_create_form);
    EXPECT_TRUE(app.new_name.empty());
    EXPECT_TRUE(std::filesystem::exists(vm_profile::vm_dir() / "fresh.qcow2"));
    EXPECT_TRUE(vm_profile::load("fresh"));
}

TEST_F(Pages, JobsPane) {
    using namespace std::chrono_literals;
    // The registry is process-wide; this test program runs each case in a process of its own.
    app.ui_jobs_pane(ui);
    // The empty pane can be checked only if no earlier case left a finished job in the registry,
    // so these checks depend on that.
    if (jobs::snapshot().empty()) {
        EXPECT_TRUE(ui.shows("Nothing has run yet."));
        EXPECT_TRUE(ui.all("spinner").empty());
    }
    auto id = jobs::push(jobs::JobKind::Machine, "pane-vm", "Start VM");
    ui.reset();
    // The pane takes the current time as an argument, so a time 75 seconds ahead shows "1m 15s"
    // without any waiting.
    app.ui_jobs_pane(ui, std::chrono::steady_clock::now() + 75s);
    EXPECT_EQ(ui.find("◐")->colour, th::AMBER);
    EXPECT_TRUE(ui.shows("1m 15s")) << "a running job's time is measured to now";
    EXPECT_EQ(ui.find("…")->colour, th::MUTED);
    EXPECT_EQ(ui.all("spinner").size(), 1u);
    EXPECT_EQ(ui.find("pane-vm")->colour, th::MUTED);
    for (const char* h : {"DESCRIPTION", "TARGET", "TIME", "RESULT"}) EXPECT_TRUE(ui.shows(h)) << h;
    jobs::finish(id, common::Outcome(common::err("qemu-system-x86_64 not found at /nowhere")));
    ui.reset();
    // The pane is hidden by this click, but it was still being drawn when the click was taken, so
    // the outcome of the failed job can be read from the same frame.
    ui.clicks = {"✕"};
    app.ui_jobs_pane(ui);
    EXPECT_EQ(ui.find("✖")->colour, th::RED);
    EXPECT_EQ(ui.find("qemu-system-x86_64 not found at /nowhere")->colour, th::RED);
    EXPECT_TRUE(ui.find("qemu-system-x86_64 not found at /nowhere")->wrap) << "a long outcome stays in the pane";
    EXPECT_FALSE(app.show_jobs_pane);
    EXPECT_EQ(ui.find("✕")->tooltip, "Hide jobs pane");

    // Newest first; a running job with a control shows its advance, and "Cancel" when it can stop.
    auto control = std::make_shared<jobs::Control>(true);
    auto copy = jobs::push(jobs::JobKind::Clone, "a-machine-name-far-too-long-for-the-column", "Clone VM", control);
    // 1ull << 30 of 4ull << 30 is one quarter, which gives the bar 0.25 and the text 25%, with the
    // sizes written as 1.0 GB and 4.0 GB.
    control->report(1ull << 30, 4ull << 30);
    ui.reset();
    app.ui_jobs_pane(ui);
    std::vector<std::string> descriptions;
    for (const auto& i : ui.items)
        if (i.text == "Clone VM" || i.text == "Start VM") descriptions.push_back(i.text);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Clone VM", "Start VM"}));
    ASSERT_EQ(ui.all("progress").size(), 1u);
    EXPECT_FLOAT_EQ(ui.all("progress")[0]->fraction, 0.25f);
    EXPECT_TRUE(ui.shows("25% · 1.0 GB of 4.0 GB"));
    // The name is cut to its first 27 characters plus an ellipsis, and the whole of it moves to
    // the hover text, so a long target cannot push the other columns aside.
    const auto* target = ui.find("a-machine-name-far-too-long…");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->tooltip, "a-machine-name-far-too-long-for-the-column");
    ASSERT_TRUE(ui.find("Cancel"));
    EXPECT_TRUE(ui.find("Cancel")->enabled);
    // The button sits right after the bar, ahead of the text that grows when an estimate appears.
    auto at = [&](const app_test::Item* item) { return item - ui.items.data(); };
    EXPECT_EQ(at(ui.find("Cancel")), at(ui.all("progress")[0]) + 1);
    EXPECT_LT(at(ui.find("Cancel")), at(ui.find("25% · 1.0 GB of 4.0 GB")));
    ui.reset();
    ui.clicks = {"Cancel"};
    app.ui_jobs_pane(ui);
    // The click only asks the job to stop. Until the job itself ends it stays in the list as
    // running, with a disabled "Cancelling…" so it cannot be asked twice.
    EXPECT_TRUE(control->cancel_requested());
    ui.reset();
    app.ui_jobs_pane(ui);
    EXPECT_FALSE(ui.shows("Cancel"));
    ASSERT_TRUE(ui.find("Cancelling…"));
    EXPECT_FALSE(ui.find("Cancelling…")->enabled);
    jobs::finish(copy, common::Outcome(common::err("Cancelled: the partial copy was removed")));
    ui.reset();
    app.ui_jobs_pane(ui);
    // A job ended by the user's own wish is not a failure, so its outcome is muted, whereas the
    // error of the start job above was red.
    EXPECT_EQ(ui.find("Cancelled: the partial copy was removed")->colour, th::MUTED);
    EXPECT_TRUE(ui.all("progress").empty());

    // A job that cannot stop shows its advance without the button.
    auto fixed = std::make_shared<jobs::Control>(false);
    auto start = jobs::push(jobs::JobKind::Machine, "pane-vm", "Back up live", fixed);
    ui.reset();
    app.ui_jobs_pane(ui);
    EXPECT_TRUE(ui.shows("…"));
    EXPECT_FALSE(ui.shows("Cancel"));
    jobs::finish(start, common::Outcome(std::string("done")));
}

TEST_F(Pages, MachineListRows) {
    constexpr std::uint64_t GIB = 1ull << 30;
    std::vector<vm_profile::VmProfile> list{profile("list-a"), profile("list-b"), profile("list-c")};
    machines::set_status(machines::shared_for("list-b"), VmStatus::failed("boom"));
    // The three machines cover the three answers a row can have: a known size, an error, and no
    // entry at all, which reads "checking…". Of the two figures in the first, the row shows the 40
    // GiB.
    app.disk_info_cache.emplace("list-a", app::DiskInfoResult(machines::DiskInfo{40 * GIB, GIB}));
    app.disk_info_cache.emplace("list-b", app::DiskInfoResult(common::err("no such file")));
    app.selected = "list-a";
    app.selected_checkpoint = "old";
    app.ui_machine_list(ui, list);
    EXPECT_TRUE(ui.shows("INFRASTRUCTURE"));
    EXPECT_TRUE(ui.shows("▾  🖧  This Host"));
    EXPECT_TRUE(ui.find("list-a")->selected);
    EXPECT_FALSE(ui.all("block")[1]->selected);
    EXPECT_EQ(ui.find("⚠")->colour, th::RED);
    EXPECT_EQ(ui.find("Failed: boom")->colour, th::RED);
    EXPECT_TRUE(ui.shows("Disk: 40 GiB"));
    EXPECT_EQ(ui.find("Disk: unavailable")->tooltip, "no such file");
    EXPECT_TRUE(ui.shows("Disk: checking…"));
    EXPECT_EQ(ui.all("sparkline").size(), 3u);
    EXPECT_EQ(ui.all("sparkline")[0]->top, 100) << "an empty history scales to 100";

    ui.reset();
    // Choosing another machine must also drop the chosen checkpoint, as that choice belonged to
    // the list of the machine left behind.
    ui.clicks = {"list-c"};
    app.ui_machine_list(ui, list);
    EXPECT_EQ(app.selected, "list-c");
    EXPECT_FALSE(app.selected_checkpoint);
    ui.reset();
    ui.clicks = {"➕  New VM"};
    app.ui_machine_list(ui, {});
    EXPECT_EQ(ui.find("(no VMs)")->colour, th::MUTED);
    EXPECT_TRUE(app.show_create_form);
}

// Two machines reach one disk (the second through a link): both rows say so, and while one runs
// the other offers neither Start nor a backup.
TEST_F(Pages, MachinesOnOneDiskShowItAndOnlyOneCanStart) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto a = profile("disk-a"), b = profile("disk-b"), own = profile("disk-own");
    b.qcow2_path = vm_profile::vm_dir() / "b-link.qcow2";
    // The link points at a disk that has not been created, so sharing has to be recognised from
    // where the paths lead and not from the files being there.
    std::filesystem::create_symlink(a.qcow2_path, b.qcow2_path);
    for (const auto& p : {a, b, own}) ASSERT_TRUE(vm_profile::save(p));
    machines::set_status(machines::shared_for(a.name), VmStatus::running());

    // The profiles had to be saved first, because update_state works out who shares a disk from
    // the ones it lists. The rails and pages below go by what this call found.
    auto frame = app.update_state(std::chrono::steady_clock::now());
    app.ui_machine_list(ui, frame.profiles());
    for (const char* note : {"Shares its disk with disk-b", "Shares its disk with disk-a"}) {
        ASSERT_TRUE(ui.shows(note)) << note;
        EXPECT_EQ(ui.find(note)->colour, th::AMBER);
    }
    std::size_t notes = 0;
    // rfind with position 0 finds the text just at the very start, so this adds 1 for each item
    // that begins with it.
    for (const auto& i : ui.items) notes += i.text.rfind("Shares its disk", 0) == 0;
    EXPECT_EQ(notes, 2u) << "a machine with a disk of its own has no note";

    ui.reset();
    ui.clicks = {"▶  Start"};
    app.ui_actions_rail(ui, b);
    EXPECT_FALSE(ui.find("▶  Start")->enabled);
    EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled);
    // The click was scripted on a disabled button, and the unchanged status shows that it did not
    // get through.
    EXPECT_EQ(machines::current_status(b.name), VmStatus::stopped()) << "a disabled Start starts nothing";
    ui.reset();
    app.ui_tab_overview(ui, b, VmStatus::stopped(), {});
    const auto* busy = ui.find("Shares its disk with disk-a — disk-a is using it now, so this machine cannot start "
                               "until disk-a is shut down.");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->colour, th::AMBER);
    ui.reset();
    app.ui_actions_rail(ui, own);
    EXPECT_TRUE(ui.find("▶  Start")->enabled);

    // No update_state runs between this change and the next draw. Who shares a disk is still known
    // from before, while the status of the other machine is looked up anew each time the rail is
    // drawn.
    machines::set_status(machines::shared_for(a.name), VmStatus::stopped());
    ui.reset();
    app.ui_actions_rail(ui, b);
    EXPECT_TRUE(ui.find("▶  Start")->enabled) << "the disk is free again";
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
    ui.reset();
    app.ui_tab_overview(ui, a, VmStatus::stopped(), {});
    EXPECT_TRUE(ui.shows("Shares its disk with disk-b — only one of them can run at a time."));
}

TEST_F(Pages, TopBarCountsAndJobsToggle) {
    std::vector<vm_profile::VmProfile> none;
    app.ui_top_bar(ui, none);
    EXPECT_EQ(ui.find("0/0 running")->colour, th::MUTED);
    EXPECT_EQ(ui.find("⬡")->colour, th::ACCENT);
    // The program's name is drawn as two texts in two colours, so each piece is looked up by
    // itself.
    EXPECT_EQ(ui.find("V")->colour, th::ACCENT);
    EXPECT_EQ(ui.find("andry")->colour, th::TEXT);
    EXPECT_TRUE(ui.find("☰ Jobs")->selected);
    EXPECT_EQ(ui.find("☰ Jobs")->tooltip, "Show/hide the jobs pane");

    std::vector<vm_profile::VmProfile> two{profile("bar-a"), profile("bar-b")};
    machines::set_status(machines::shared_for("bar-a"), VmStatus::running());
    RunningJob job(jobs::JobKind::Backup, "bar-a");
    ui.reset();
    ui.clicks = {"☰ Jobs"};
    app.ui_top_bar(ui, two);
    EXPECT_EQ(ui.find("1/2 running")->colour, th::ACCENT);
    EXPECT_FALSE(app.show_jobs_pane);
    // The count is read from the registry instead of being assumed to be 1, and the expected text
    // is built from it.
    auto n = jobs::running_count();
    EXPECT_EQ(ui.find(app::jobs_running_text(n))->colour, th::AMBER);
    EXPECT_EQ(ui.all("spinner").size(), 1u);
    ui.reset();
    // The button showed its old state in the frame that took the click, so the new one is checked
    // a frame later.
    app.ui_top_bar(ui, two);
    EXPECT_FALSE(ui.find("☰ Jobs")->selected);
}

// A profile file that stops parsing, or goes, while its machine runs: the file is listed with the
// reason, the machine stays listed and counted and can be shut down, and the page does not claim
// that there are no profiles.
TEST_F(Pages, BrokenOrMissingProfileKeepsItsRunningMachineInView) {
    ASSERT_TRUE(vm_profile::save(profile("keep")));
    ASSERT_TRUE(vm_profile::save(profile("lost")));
    // Just a status, with no QEMU behind it. It is what makes the program treat this machine as
    // alive once its profile can no longer be read.
    machines::set_status(machines::shared_for("lost"), VmStatus::running());
    // The text breaks off after a key, so it is not valid JSON. From here the name is a machine
    // with a status but without a profile, which is what orphans lists.
    testing_support::write_text(vm_profile::profile_path("lost"), "{\"name\": \"lost\", \"ram_mb\": ");
    app.selected = "lost";
    auto frame = app.update_state(std::chrono::steady_clock::now());
    ASSERT_EQ(frame.profiles().size(), 1u);
    EXPECT_EQ(app.orphans, std::vector<std::string>{"lost"});

    app.ui_machine_list(ui, frame.profiles());
    EXPECT_TRUE(ui.shows("lost.json"));
    // at(0) throws if nothing is listed as broken, which gives a clear failure here; the plain
    // index further down relies on this line having passed.
    const auto* reason = ui.find("Not startable: " + app.profile_list.broken().at(0).reason);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->colour, th::RED);
    // Only the start of the reason is compared, which leaves the exact column to the parser.
    EXPECT_EQ(app.profile_list.broken()[0].reason.rfind("not valid JSON at line 1, column ", 0), 0u);
    EXPECT_TRUE(ui.shows("Running — its profile is gone or does not parse"));
    EXPECT_TRUE(ui.find("⏹  Shut Down")->enabled);
    EXPECT_FALSE(ui.shows("(no VMs)"));

    ui.reset();
    app.ui_top_bar(ui, frame.profiles());
    // One readable profile and one orphan make two, and the orphan is the one running. Counting
    // profiles alone would hide a machine that is using the host.
    EXPECT_TRUE(ui.shows("1/2 running"));

    ui.reset();
    // A null profile has several causes, and the page tells them apart by app.selected: a machine
    // running without a readable profile is named, another name gets "No machine selected", and
    // with no profiles at all there is the welcome text.
    app.ui_machine_page(ui, nullptr);
    EXPECT_TRUE(ui.shows("lost has no readable profile"));
    EXPECT_FALSE(ui.shows("No VM profiles yet."));
    ui.reset();
    app.selected = "keep-elsewhere";
    app.ui_machine_page(ui, nullptr);
    EXPECT_TRUE(ui.shows("No machine selected."));

    // The file deleted: nothing broken is left to list, the machine still is.
    std::filesystem::remove(vm_profile::profile_path("lost"));
    // Polled because a deleted file need not be noticed by the very next update_state. The frame
    // is replaced on each try, so the draw after the wait uses the newest list.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            frame = app.update_state(std::chrono::steady_clock::now());
            return app.profile_list.broken().empty();
        },
        std::chrono::seconds(5)));
    ui.reset();
    ui.clicks = {"⏹  Shut Down"};
    app.ui_machine_list(ui, frame.profiles());
    EXPECT_FALSE(ui.shows("lost.json"));
    // In the machine list the click acts at once, although this machine has no monitor socket; the
    // rail would have asked first.
    EXPECT_NE(machines::current_status("lost").kind, VmStatus::Kind::Running) << "the click shut it down";
    ASSERT_TRUE(testing_support::eventually([] { return machines::current_status("lost") == VmStatus::stopped(); },
                                            std::chrono::seconds(20)));
    // A stopped machine without a profile has nothing left to show, so the next update drops it
    // from the orphans.
    frame = app.update_state(std::chrono::steady_clock::now());
    EXPECT_TRUE(app.orphans.empty());
}

// Values QEMU would not honour are said on the page, above the tiles that show them.
TEST_F(Pages, OverviewSaysWhatCannotStart) {
    auto p = profile("zero");
    p.ram_mb = 0;
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    // Takes the reason from the function that judges the profile, so the page and the rule cannot
    // drift apart in wording. Zero memory is its first entry here.
    const auto* why = ui.find("⚠  Cannot start: " + vm_profile::unusable_values(p).at(0) + ".");
    ASSERT_TRUE(why);
    EXPECT_EQ(why->colour, th::RED);
    ui.reset();
    app.ui_tab_overview(ui, profile("fine"), VmStatus::stopped(), {});
    // Every item is checked for the prefix, because a sound profile must show no reason of this
    // sort whatever its wording.
    for (const auto& item : ui.items) EXPECT_EQ(item.text.rfind("⚠  Cannot start", 0), std::string::npos);
}

TEST_F(Pages, EmptyStateAndHeader) {
    app.ui_machine_page(ui, nullptr);
    EXPECT_EQ(ui.find("No VM profiles yet.")->style, th::TextStyle::Large);
    EXPECT_TRUE(ui.shows("Use \"New VM\" to create one."));

    auto p = profile("head");
    machines::VmStats stats;
    stats.guest_status = "running";
    ui.reset();
    app.ui_page_header(ui, p, VmStatus::running(), stats);
    EXPECT_EQ(ui.find("⏺  Running")->colour, th::ACCENT);
    EXPECT_EQ(ui.find("head")->style, th::TextStyle::HeadingBold);
    // Counting the items proves the absence of a guest label of whatever wording, which a search
    // for one text could not.
    EXPECT_EQ(ui.items.size(), 3u) << "a running guest shows no guest label";
    stats.guest_status = "paused";
    ui.reset();
    app.ui_page_header(ui, p, VmStatus::running(), stats);
    EXPECT_EQ(ui.find("(guest: paused)")->colour, th::AMBER);

    ui.reset();
    ui.clicks = {"Performance"};
    app.ui_tab_strip(ui);
    EXPECT_EQ(app.tab, app::Tab::Performance);
    // The strip marks the tab that was current when drawing began, so Overview is still selected
    // in the frame whose click moved the app to Performance.
    EXPECT_TRUE(ui.find("Overview")->selected) << "drawn before the click took effect";
}

TEST_F(Pages, OverviewConfigurationAndSettings) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto p = profile("ov");
    // Two kinds of forwards are filled and a third is left empty, so the page shows both the
    // joined list "4434, 4435" and the missing row.
    p.extra_udp_hostfwds = {4434, 4435};
    p.local_tcp_hostfwds = {8080};
    p.notes = "  disk requested at 40 GB ";
    ASSERT_TRUE(vm_profile::save(p));
    // Puts a failed look-up in the cache so the page shows its error without running qemu-img.
    app.disk_info_cache.emplace(p.name, app::DiskInfoResult(common::err("bad image")));
    app.cpu_models = {"Broadwell", "EPYC-Genoa", "qemu64"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_TRUE(ui.shows("localhost:5930 (password-protected)"));
    EXPECT_TRUE(ui.shows("127.0.0.1:2222 → guest :22"));
    EXPECT_TRUE(ui.shows("4434, 4435"));
    EXPECT_TRUE(ui.shows("127.0.0.1:8080"));
    EXPECT_FALSE(ui.shows("Forwarded TCP")) << "empty lists give no row";
    EXPECT_FALSE(ui.shows("Install ISO"));
    EXPECT_TRUE(ui.shows("Unavailable"));
    EXPECT_EQ(ui.find("Disk info error: bad image")->colour, th::RED);
    EXPECT_EQ(ui.find("Disk image")->colour, th::MUTED);
    EXPECT_TRUE(ui.shows(vm_profile::qmp_socket_path(p.name)->string()));
    EXPECT_TRUE(ui.shows("  disk requested at 40 GB ")) << "notes as stored";
    EXPECT_FALSE(ui.find("3D acceleration (virtio-vga-gl / VirGL)")->enabled) << "the probe has not found 3D usable";

    ui.reset();
    // A click and a toggle in one frame: the first throws away the cached disk answer, the second
    // goes into the saved profile. Neither may get in the way of the other.
    ui.clicks = {"⟳"};
    ui.toggles = {"Start automatically when this app opens"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_FALSE(app.disk_info_cache.contains(p.name)) << "a fresh look-up is due";
    EXPECT_TRUE(vm_profile::load(p.name)->auto_start) << "saved at once";
    EXPECT_FALSE(app.config_error);

    ui.reset();
    // The picker's button carries the current model followed by an arrow, so this label also shows
    // that a new profile has the model qemu64.
    ui.clicks = {"qemu64  ▾"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    ASSERT_TRUE(app.cpu_picker_open);
    ui.reset();
    // The filter ignores case, as "epyc" has to find "EPYC-Genoa". The next frame types nothing
    // and still works with the filtered list, because the text is kept in app.cpu_filter.
    ui.typed["cpu_filter"] = "epyc";
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_TRUE(ui.shows("EPYC-Genoa"));
    EXPECT_FALSE(ui.shows("Broadwell"));
    ui.reset();
    ui.clicks = {"EPYC-Genoa"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_EQ(vm_profile::load(p.name)->cpu_model, "EPYC-Genoa");
    EXPECT_FALSE(app.cpu_picker_open);
    EXPECT_EQ(app.cpu_filter, "epyc") << "the filter stays for the next opening";
}

TEST_F(Pages, PerformancePageBeforeTheFirstSample) {
    auto p = profile("perf");
    p.ram_mb = 4096;
    app.ui_tab_performance(ui, p);
    auto charts = ui.all("chart");
    // The charts are indexed below, so at least two must exist. They are drawn with their scales
    // even though no sample has been taken.
    ASSERT_GE(charts.size(), 2u);
    EXPECT_EQ(charts[0]->top, 100);
    EXPECT_EQ(charts[0]->colour, th::ACCENT);
    // The memory chart is scaled to the machine's own RAM in bytes: 4096 MiB times 1024 times 1024
    // is 4294967296, the same number as 4096ull << 20 in the label check.
    EXPECT_EQ(charts[1]->top, 4096.0f * 1024 * 1024);
    EXPECT_EQ(charts[1]->colour, th::BLUE);
    EXPECT_TRUE(ui.shows("scale 0–100%"));
    EXPECT_TRUE(ui.shows("scale 0–" + machines::format_bytes_short(4096ull << 20)));
    EXPECT_TRUE(ui.shows("Rolling 180-second window, sampled once per second."));
}

// Every tool the program runs gets a row of its own when it is hidden, saying what it is for and
// what to install; without an opener the rows are written out, since no button could open a page.
TEST_F(Pages, MissingToolsNotice) {
    using tools::Tool;
    const Tool all[] = {Tool::QemuSystem, Tool::QemuImg, Tool::RemoteViewer, Tool::Opener, Tool::Zenity, Tool::Kdialog};
    // Gives each tool in the list a program that exists, so what the host has installed plays no
    // part. It is called again before each new situation to undo what the last one hid.
    auto place_all = [&] {
        for (Tool t : all) tools::set_override(t, testing_support::helper_program());
    };
    place_all();
    app.ui_missing_tools(ui, app::missing_tools());
    EXPECT_TRUE(ui.items.empty()) << "every tool in place: no notice at all";
    // Each row hides some tools and gives the one button expected and the packages named in its
    // hover text. Zenity alone gives no row, and zenity with kdialog gives one row for both, since
    // either of them will do.
    struct Case {
        std::vector<Tool> hidden;
        std::string button;  // empty: the rows are text
        std::string install;
    } cases[] = {
        {{Tool::QemuSystem}, "Get QEMU — runs the machines", "the qemu-system-x86 package"},
        {{Tool::QemuImg}, "Get qemu-img — makes, reads and checks the machines' disks", "the qemu-utils package"},
        {{Tool::RemoteViewer}, "Get virt-viewer 11 — shows a machine's screen", "the virt-viewer package"},
        {{Tool::Zenity}, "", ""},  // kdialog is there: a chooser is all it takes
        {{Tool::Zenity, Tool::Kdialog}, "Get zenity or kdialog — shows the file chooser behind Choose… and Use existing disk…",
         "the zenity package or the kdialog package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        place_all();
        for (Tool t : c.hidden) tools::set_override(t, std::filesystem::path("/nonexistent/tool"));
        ui.reset();
        app.ui_missing_tools(ui, app::missing_tools());
        if (c.button.empty()) {
            EXPECT_TRUE(ui.items.empty());
            continue;
        }
        EXPECT_EQ(ui.find("Before your first machine")->colour, th::AMBER);
        ASSERT_EQ(ui.all("button").size(), 1u) << "one button per missing tool";
        EXPECT_EQ(ui.all("button")[0]->text, c.button);
        // The page offered is that of the first hidden tool, so for the pair of file choosers the
        // order in the table decides that it is zenity's.
        EXPECT_EQ(ui.all("button")[0]->tooltip, "Install " + c.install + ": " + tools::download_page(c.hidden[0]));
    }
    place_all();
    tools::set_override(Tool::QemuSystem, std::filesystem::path("/nonexistent/qemu"));
    tools::set_override(Tool::RemoteViewer, std::filesystem::path("/nonexistent/remote-viewer"));
    ui.reset();
    app.ui_missing_tools(ui, app::missing_tools());
    auto buttons = ui.all("button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]->text, "Get QEMU — runs the machines") << "in table order";

    // No opener: the rows say what to install and where from, and the buttons that open folders
    // and the file chooser's buttons say what they need.
    place_all();
    // Without an opener a download button would do nothing, so the rows become text that includes
    // the address to visit. The missing opener gets a row of its own.
    tools::set_override(Tool::Opener, std::filesystem::path("/nonexistent/xdg-open"));
    tools::set_override(Tool::QemuImg, std::filesystem::path("/nonexistent/qemu-img"));
    ui.reset();
    app.ui_missing_tools(ui, app::missing_tools());
    EXPECT_TRUE(ui.all("button").empty());
    EXPECT_TRUE(ui.shows("•  qemu-img — makes, reads and checks the machines' disks: install the qemu-utils package (" +
                         tools::download_page(Tool::QemuImg) + ")"));
    EXPECT_TRUE(ui.shows("•  xdg-open — opens folders (Show Disk in Files, the shared folder) and these download pages: "
                         "install the xdg-utils package (" + tools::download_page(Tool::Opener) + ")"));
    auto p = profile("no-opener");
    ui.reset();
    // The same missing opener also switches off the rail's folder button, which stays in place and
    // explains in its hover text what to install.
    app.ui_actions_rail(ui, p);
    const auto* show = ui.find("📁  Show Disk in Files");
    ASSERT_TRUE(show) << "Linux words on Linux";
    EXPECT_FALSE(show->enabled);
    EXPECT_EQ(show->tooltip, "Opening folders and web pages needs xdg-open: install the xdg-utils package.");
    EXPECT_FALSE(ui.shows("📁  Show Disk in Explorer"));

    place_all();
    tools::set_override(Tool::Zenity, std::filesystem::path("/nonexistent/zenity"));
    tools::set_override(Tool::Kdialog, std::filesystem::path("/nonexistent/kdialog"));
    ui.reset();
    app.ui_create_form(ui);
    for (const char* label : {"Choose…", "Use existing disk…"}) {
        ASSERT_TRUE(ui.find(label)) << label;
        EXPECT_FALSE(ui.find(label)->enabled) << label;
        EXPECT_EQ(ui.find(label)->tooltip,
                  "The file chooser needs zenity or kdialog: install the zenity package or the kdialog package.");
    }
    // Overrides hold for the whole process and not just this fixture, so each tool goes back to
    // its normal look-up.
    for (Tool t : all) tools::set_override(t, std::nullopt);
}

// The firmware notice rows appear only once a machine needs the firmware, and then only for what
// is missing.
TEST_F(Pages, MissingFirmwareJoinsTheNoticeWhenAMachineNeedsIt) {
    auto uefi = profile("notice-uefi");
    uefi.firmware = vm_profile::Firmware::Uefi;
    tools::set_override(tools::Tool::FirmwareVars, std::filesystem::path("/nonexistent/OVMF_VARS.fd"));
    // The list of profiles is handed over directly, so nothing has to be saved for this. What the
    // machines need decides which rows are possible, and what is missing decides which of those
    // appear.
    EXPECT_TRUE(app::missing_tools({profile("notice-bios")}).empty()) << "no UEFI machine, no firmware row";
    auto rows = app::missing_tools({profile("notice-bios"), uefi});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "UEFI firmware (OVMF)");
    // Only the variables file is hidden, yet the row points at the page for the firmware code: the
    // two are treated as one thing to install.
    EXPECT_EQ(rows[0].page, tools::download_page(tools::Tool::FirmwareCode));
    tools::set_override(tools::Tool::FirmwareVars, std::nullopt);
    EXPECT_TRUE(app::missing_tools({uefi}).empty()) << "OVMF is installed here";

    auto secure = profile("notice-sb");
    secure.firmware = vm_profile::Firmware::UefiSecure;
    tools::set_override(tools::Tool::Swtpm, std::filesystem::path("/nonexistent/swtpm"));
    // Both machines are passed, but the one row comes from the Secure Boot machine's need for a
    // TPM. The missing firmware has been put back above, so it adds nothing.
    rows = app::missing_tools({uefi, secure});
    tools::set_override(tools::Tool::Swtpm, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "swtpm");
    EXPECT_EQ(rows[0].role, "gives Secure Boot machines their TPM");
}

// A stopped machine offers the three firmwares with the warning, and a click saves the change
// through its job; a running one only names its firmware.
TEST_F(Pages, FirmwareRowChangesAStoppedMachine) {
    auto p = profile("fw-row");
    ASSERT_TRUE(vm_profile::save(p));
    app::ui_firmware_row(ui, p);
    auto choices = ui.all("selectable");
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0]->text, "BIOS");
    EXPECT_EQ(choices[1]->text, "UEFI");
    EXPECT_EQ(choices[2]->text, "UEFI with Secure Boot");
    EXPECT_TRUE(choices[0]->selected && !choices[1]->selected && !choices[2]->selected);
    EXPECT_EQ(ui.find(app::FIRMWARE_WARNING)->colour, th::AMBER);

    ui.reset();
    ui.clicks = {"UEFI"};
    app::ui_firmware_row(ui, p);
    // Filled in by the poll once the job has ended, and kept so that its state and result can be
    // checked after the wait.
    auto job = std::optional<jobs::Job>();
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            for (const auto& j : jobs::snapshot())
                if (j.target == p.name && j.description == "Change firmware" && j.state != jobs::JobState::Running)
                    job = j;
            return job.has_value();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    // The page does not write the profile itself; the job does, which is why the file is read only
    // after it has finished.
    EXPECT_EQ(vm_profile::load(p.name)->firmware, vm_profile::Firmware::Uefi);

    ui.reset();
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    app::ui_firmware_row(ui, *vm_profile::load(p.name));
    // The status can go back before the checks, because they look at items recorded while it was
    // running.
    machines::set_status(machines::shared_for(p.name), VmStatus::stopped());
    EXPECT_TRUE(ui.all("selectable").empty());
    EXPECT_TRUE(ui.shows("UEFI — stop the VM to change it"));
}

TEST_F(Pages, SharedFolderSection) {
    tools::set_override(tools::Tool::Opener, testing_support::helper_program());
    // share_open has no value yet, which is a third state beside open and closed: nothing is
    // known, so the page says "checking…" and offers no switch.
    app.ui_shared_folder_section(ui);
    tools::set_override(tools::Tool::Opener, std::nullopt);
    EXPECT_TRUE(ui.shows("SHARED FOLDER AIRLOCK"));
    EXPECT_EQ(ui.find("checking…")->colour, th::MUTED);
    EXPECT_FALSE(ui.find("🔓 Open")->enabled) << "disabled until the first answer";
    EXPECT_EQ(ui.find("📂")->tooltip, "Open folder in Files");
    EXPECT_TRUE(ui.find("📂")->enabled);
    app.share_open = false;
    ui.reset();
    app.ui_shared_folder_section(ui);
    EXPECT_EQ(ui.find("🔒  Closed — no path in or out")->colour, th::ACCENT);
    EXPECT_TRUE(ui.find("🔓 Open")->enabled);
    app.share_open = true;
    {
        // A job of this kind means the switch is being worked on, so the button is off until it
        // ends, although the state shown is still the old one.
        RunningJob airlock(jobs::JobKind::SharedFolder, "host");
        ui.reset();
        app.ui_shared_folder_section(ui);
        EXPECT_EQ(ui.find("🔓  Open — guest can reach it")->colour, th::AMBER);
        EXPECT_FALSE(ui.find("🔒 Close")->enabled);
        EXPECT_TRUE(ui.shows("Waiting for Samba…")) << "nothing needs elevation on Linux";
    }
}

}  // namespace

// While the machine starts or shuts down nothing on the Checkpoints page can work: no live
// checkpoint, no revert or delete, and the page says why.
TEST_F(Pages, CheckpointsOfferNothingWhileTheMachineSettles) {
    auto p = profile("cp-settling");
    // One checkpoint with an ID, a chosen row, a good name and a ticked box: everything the
    // buttons ask for is in place, so whatever is off in the loop below is off because of the
    // status.
    app.snapshots = {machines::Snapshot{.name = "before", .id = "1"}};
    app.selected_checkpoint = "1";
    app.new_checkpoint_name = "next";
    app.include_ram_ack = true;
    struct Case {
        VmStatus status;
        const char* says;
    } cases[] = {{VmStatus::starting(), "◐  This VM is starting — checkpoints can be taken once it is running."},
                 {VmStatus::shutting_down(),
                  "◐  This VM is shutting down — checkpoints can be taken again once it has stopped."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ui.reset();
        app.ui_tab_snapshots(ui, p, c.status);
        ASSERT_TRUE(ui.find("📷  Take Checkpoint"));
        EXPECT_FALSE(ui.find("📷  Take Checkpoint")->enabled);
        EXPECT_FALSE(ui.shows("⚠  This VM is running"));
        EXPECT_FALSE(ui.shows("I understand — include guest RAM"));
        EXPECT_EQ(ui.find(c.says)->colour, th::AMBER);
        EXPECT_FALSE(ui.find("↩  Revert to Checkpoint")->enabled);
        EXPECT_FALSE(ui.find("🗑  Delete")->enabled);
    }
    // Running: a disk-only checkpoint cannot be loaded into the guest; one with its memory can.
    for (std::uint64_t ram : {0, 1 << 20}) {
        SCOPED_TRACE(ram);
        // With 0 the checkpoint holds no memory and with 1 << 20, which is 1048576 bytes, it does.
        // Revert has to follow that on a running machine, whereas deleting and taking a live
        // checkpoint are possible either way.
        app.snapshots[0].vm_state_size = ram;
        ui.reset();
        app.ui_tab_snapshots(ui, p, VmStatus::running());
        EXPECT_TRUE(ui.find("📷  Take Live Checkpoint")->enabled);
        EXPECT_EQ(ui.find("↩  Revert to Checkpoint")->enabled, ram > 0);
        EXPECT_TRUE(ui.find("🗑  Delete")->enabled);
    }
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_TRUE(ui.find("↩  Revert to Checkpoint")->enabled) << "a stopped disk takes either";
}

TEST_F(Pages, CheckpointNameOverSixtyCharactersIsTooLong) {
    auto p = profile("cp-long");
    // The limit counts characters and not bytes: "ε" takes two bytes in UTF-8, so "ε" with 59
    // letters is 61 bytes but 60 characters and passes, while with 60 letters it is one too many.
    // Thirty, a space and thirty make 61, and there the length is reported and not the space. "✓"
    // is within the limit but is not a letter.
    struct Case {
        std::string name;
        bool too_long, wrong_characters, enabled;
    } cases[] = {{std::string(60, 'a'), false, false, true},
                 {std::string(61, 'a'), true, false, false},
                 {std::string(30, 'a') + " " + std::string(30, 'b'), true, false, false},
                 {"ε" + std::string(59, 'a'), false, false, true},
                 {"✓" + std::string(59, 'a'), false, true, false},
                 {"ε" + std::string(60, 'a'), true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.reset();
        app.new_checkpoint_name = c.name;
        app.ui_tab_snapshots(ui, p, VmStatus::stopped());
        const auto* long_hint = ui.find("too long — 60 characters at most");
        EXPECT_EQ(long_hint != nullptr, c.too_long);
        if (long_hint) {
            EXPECT_EQ(long_hint->colour, th::RED);
        }
        EXPECT_EQ(ui.shows("letters, numbers, - _ . only"), c.wrong_characters);
        EXPECT_EQ(ui.find("📷  Take Checkpoint")->enabled, c.enabled);
    }
}

// A name already on the disk is refused before the click; a take that fails gives its name back;
// a long name is cut short in its row with the whole name on hover.
TEST_F(Pages, CheckpointNamesAreNeverLostOrAllowedToPushTheColumnsAway) {
    auto p = profile("cp-keep");
    // The second name is as long as a name may be. Its row shows the first 27 characters and an
    // ellipsis, with the full 60 in the hover text.
    app.snapshots = {{"base", "2024-01-02 03:04 UTC", 0, "1"}, {std::string(60, 'n'), "2024-01-03 00:00 UTC", 0, "2"}};
    // Marks the list above as this machine's own, so the names in it count as those already on its
    // disk.
    app.snapshots_for = p.name;
    ui.typed = {{"checkpoint_name", "base"}};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_FALSE(ui.find("📷  Take Checkpoint")->enabled);
    EXPECT_EQ(ui.find("A checkpoint named 'base' is already on this disk — choose another name.")->colour, th::RED);
    const auto* row = ui.find(std::string(27, 'n') + "…");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->tooltip, std::string(60, 'n'));
    ui.reset();
    ui.typed = {{"checkpoint_name", "base"}};
    ui.keys = {app::Key::Enter};
    // Enter means something different depending on which field is being edited, so the name field
    // has to be marked as the one in use.
    ui.editing = {"checkpoint_name"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_FALSE(app.checkpoint_taking) << "Enter with the error on screen takes nothing";

    // The disk does not exist, so the take fails: the name comes back to the empty field.
    ui.reset();
    ui.typed = {{"checkpoint_name", "second"}};
    ui.clicks = {"📷  Take Checkpoint"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    // The field is emptied as soon as the take begins, and checkpoint_taking remembers the name
    // meanwhile. That memory is what lets a failed take give the name back in a later draw.
    EXPECT_TRUE(app.new_checkpoint_name.empty());
    ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    ui.reset();
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_EQ(app.new_checkpoint_name, "second");
    EXPECT_FALSE(app.checkpoint_taking);

    // Enter typed in the name field takes it, as the button does.
    ui.reset();
    // The field still holds the name returned by the failed take, and this typing replaces it.
    ui.typed = {{"checkpoint_name", "third"}};
    ui.keys = {app::Key::Enter};
    ui.editing = {"checkpoint_name"};
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    ASSERT_TRUE(app.checkpoint_taking);
    EXPECT_EQ(app.checkpoint_taking->second, "third");
    ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
}

// The 3D box can always be turned off, even where 3D is not usable (the probe has not found it
// usable in these tests): a machine with it on would not start.
TEST_F(Pages, ThreeDCanAlwaysBeTurnedOff) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto p = profile("gl-on");
    // The profile is saved with 3D on although 3D is not usable here, a state the page itself
    // would not let the user choose.
    p.gpu_accel = true;
    ASSERT_TRUE(vm_profile::save(p));
    const std::string box = "3D acceleration (virtio-vga-gl / VirGL)";
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_TRUE(ui.find(box)->enabled);
    EXPECT_TRUE(ui.find(box)->selected);
    ui.reset();
    ui.toggles = {box};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    auto saved = vm_profile::load(p.name);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->gpu_accel) << "saved off at once";
    ui.reset();
    // Drawn from the saved profile, which now has 3D off. The box is enabled when it is ticked or
    // when 3D can be used, so here it goes grey right after being cleared.
    app.ui_tab_overview(ui, *saved, VmStatus::stopped(), {});
    EXPECT_FALSE(ui.find(box)->enabled) << "off, it cannot be turned on where 3D is not usable";
}

// "Reconnect" only once a viewer was opened for this run of the machine.
TEST_F(Pages, ViewerIsOpenedBeforeItIsReconnected) {
    auto p = profile("rail-viewer");
    auto& vm = machines::shared_for(p.name);
    // "Reconnect" needs both a running machine and a viewer opened before. The third row has the
    // flag set while the machine is still starting, and the label must stay "Open Viewer"; the
    // button is enabled in all four.
    struct Case {
        VmStatus status;
        bool opened;
        const char* label;
    } cases[] = {{VmStatus::running(), false, "🖵  Open Viewer"},
                 {VmStatus::running(), true, "🔄  Reconnect Viewer"},
                 {VmStatus::starting(), true, "🖵  Open Viewer"},
                 {VmStatus::shutting_down(), false, "🖵  Open Viewer"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        machines::set_status(vm, c.status);
        vm.viewer_opened = c.opened;
        ui.reset();
        app.ui_actions_rail(ui, p);
        ASSERT_TRUE(ui.find(c.label));
        EXPECT_TRUE(ui.find(c.label)->enabled);
    }
    // The flag lives with the machine's shared state and not with the app, so it is put back for
    // whoever uses the name next.
    vm.viewer_opened = false;
    machines::set_status(vm, VmStatus::stopped());
}

// A machine adopted with a shut-down the last run left unfinished offers to finish it, and the
// button is the shut-down.
TEST_F(Pages, UnfinishedShutDownIsOfferedAgain) {
    auto p = profile("rail-unfinished");
    auto& vm = machines::shared_for(p.name);
    machines::set_status(vm, VmStatus::running());
    // The machine counts as running while this flag says that a shut-down had begun. The flag
    // changes the button's label and adds the amber line, but the path behind the button is the
    // ordinary shut-down.
    vm.unfinished_shutdown = true;
    app.ui_actions_rail(ui, p);
    ASSERT_TRUE(ui.find("⏹  Finish Shut Down"));
    EXPECT_TRUE(ui.find("⏹  Finish Shut Down")->enabled);
    EXPECT_FALSE(ui.shows("⏹  Shut Down"));
    EXPECT_EQ(ui.find("Vandry was closed while this VM was shutting down; it is still running.")->colour, th::AMBER);
    ui.reset();
    ui.clicks = {"⏹  Finish Shut Down"};
    app.ui_actions_rail(ui, p);
    // confirm_end_qemu holds the name of the machine the question is about, so a set value means
    // that the click asked and has ended nothing yet.
    EXPECT_EQ(app.confirm_end_qemu, p.name) << "without a monitor it asks, as Shut Down does";
    vm.unfinished_shutdown = false;
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.shows("⏹  Shut Down"));
    app.confirm_end_qemu.reset();
    machines::set_status(vm, VmStatus::stopped());
}

TEST_F(Pages, CreateFormKeyboard) {
    std::filesystem::create_directories(vm_profile::vm_dir() / "profiles");
    app.show_create_form = true;
    // Marks the frame in which the window first appears. The focus is given in that frame alone,
    // since giving it in each one would pull the cursor back to the name while the user types
    // elsewhere.
    ui.appearing = true;
    app.ui_create_form(ui);
    const auto inputs = ui.all("input");
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs[0]->text, "new_name");
    for (const auto* i : inputs) EXPECT_EQ(i->focused, i->text == "new_name") << i->text;
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.all("input")[0]->focused) << "only when the window appears";

    app.new_name = "not valid";
    ui.reset();
    ui.keys = {app::Key::Enter};
    app.ui_create_form(ui);
    EXPECT_FALSE(app.creating) << "Enter is the button, which is off";
    ui.reset();
    ui.keys = {app::Key::Escape};
    app.ui_create_form(ui);
    EXPECT_FALSE(app.show_create_form);

    app.show_create_form = true;
    app.new_name = "by-enter";
    app.new_disk_gb = 4;
    // Enter typed in the port field adds the port there and creates nothing yet.
    app.new_port_text = "4500";
    ui.reset();
    ui.keys = {app::Key::Enter};
    // With the port field in use, Enter adds the port. The same key in the next frame, with no
    // field marked, submits the form instead.
    ui.editing = {"new_port"};
    app.ui_create_form(ui);
    EXPECT_FALSE(app.creating);
    EXPECT_EQ(app.new_udp_ports, std::vector<std::uint16_t>{4500});
    EXPECT_TRUE(app.new_port_text.empty());
    ui.reset();
    ui.keys = {app::Key::Enter};
    app.ui_create_form(ui);
    ASSERT_TRUE(app.creating);
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            app.update_state(std::chrono::steady_clock::now());
            return !app.creating;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(vm_profile::load("by-enter"));
}

// While a chooser the form opened is open, neither Enter nor the button creates: what the chooser
// picks belongs to the machine about to be made.
TEST_F(Pages, CreateWaitsForAnOpenChooser) {
    std::filesystem::create_directories(vm_profile::vm_dir() / "profiles");
    app.show_create_form = true;
    app.new_name = "while-choosing";
    app.new_disk_gb = 4;
    for (int which = 0; which < 2; ++which) {
        // A chooser answers once, so each pass makes a new pair: the first for the install image,
        // the second for an existing disk. The app holds the receiver as if the chooser were open.
        auto [tx, rx] = tasks::oneshot<app::FileAnswer>();
        if (which == 0) app.iso_dialog_rx = std::move(rx);
        else app.lifecycle.import_dialog_rx = std::move(rx);
        ui.reset();
        // Key and button are tried in the same frame, so creating staying false rules out both
        // ways.
        ui.keys = {app::Key::Enter};
        ui.clicks = {"Create VM"};
        app.ui_create_form(ui);
        EXPECT_FALSE(app.creating) << which;
        ASSERT_TRUE(ui.find("Create VM"));
        EXPECT_FALSE(ui.find("Create VM")->enabled) << which;
        EXPECT_TRUE(ui.shows("Waiting for the file chooser…")) << which;
        tx.send(std::optional<std::filesystem::path>{});  // cancelled
        // Takes the answer out of the channel and drops the receiver, which is what frees the form
        // again. The empty answer means the user picked nothing.
        app.update_state(std::chrono::steady_clock::now());
        EXPECT_FALSE(app.iso_dialog_rx || app.lifecycle.import_dialog_rx) << which;
        ui.reset();
        app.ui_create_form(ui);
        EXPECT_TRUE(ui.find("Create VM")->enabled) << "the answer came: " << which;
    }
    // Nothing was created in either pass, even though the button ended up enabled.
    EXPECT_FALSE(vm_profile::load("while-choosing"));
}

TEST_F(Pages, CloseWhileJobsRunAsksNamingThem) {
    EXPECT_TRUE(app.may_close()) << "no jobs: the window closes";
    EXPECT_FALSE(app.close_asked);
    {
        RunningJob shutdown(jobs::JobKind::Machine, "alpha");
        RunningJob backup(jobs::JobKind::Backup, "beta");
        // Asking has a side effect: with jobs running may_close refuses and also sets close_asked,
        // which brings up the question. It is therefore not a plain query.
        EXPECT_FALSE(app.may_close());
        EXPECT_TRUE(app.close_asked);
        app.ui_close_question(ui);
        EXPECT_TRUE(ui.shows("2 jobs are still running"));
        EXPECT_TRUE(ui.shows("•  held — alpha"));
        EXPECT_TRUE(ui.shows("•  held — beta"));
        for (auto answer : {"Cancel", "Escape"}) {
            SCOPED_TRACE(answer);
            // The answer before this one cleared the flag, so it is set again to have the question
            // open for each pass.
            app.close_asked = true;
            ui.reset();
            if (std::string_view(answer) == "Escape") ui.keys = {app::Key::Escape};
            else ui.clicks = {answer};
            app.ui_close_question(ui);
            EXPECT_FALSE(app.close_asked);
            EXPECT_FALSE(app.close_confirmed);
        }
        EXPECT_FALSE(app.may_close()) << "asked again at the next close";
        ui.reset();
        ui.clicks = {"Leave Them and Close"};
        app.ui_close_question(ui);
        // The confirmation is remembered, so may_close now agrees although both jobs are still
        // running.
        EXPECT_TRUE(app.close_confirmed);
        EXPECT_TRUE(app.may_close());
    }
    // Asked, and the jobs end meanwhile: the window closes as asked.
    app.close_confirmed = false;
    app.close_asked = true;
    ui.reset();
    // The held jobs ended with the block above, so there is nothing left to ask about: drawing the
    // question settles it without a click.
    app.ui_close_question(ui);
    EXPECT_TRUE(app.close_confirmed);
}

// The machine list says which folder it lists; an older folder that took the place of the user's
// own is named in amber, with why and how to go back.
TEST_F(Pages, MachineListNamesItsFolderAndWhyAnOlderOneIsUsed) {
    const auto own = home.home() / "Vandry";
    auto frame = app.update_state(std::chrono::steady_clock::now());
    app.ui_machine_list(ui, frame.profiles());
    const auto* line = ui.find("Machines in " + own.string());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->colour, th::MUTED);

    // The profiles folder inside is what makes the older folder count; the message below names it
    // as the reason and renaming it as the way back.
    std::filesystem::create_directories(home.home() / "Hemlark" / "profiles");
    ui.reset();
    app = app::VandryApp{};  // the folder is looked at again every few seconds; a new list looks at once
    frame = app.update_state(std::chrono::steady_clock::now());
    app.ui_machine_list(ui, frame.profiles());
    line = ui.find("Machines in " + (home.home() / "Hemlark").string());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->colour, th::AMBER);
    EXPECT_TRUE(ui.shows("An older folder: it has a profiles folder, which makes it the machines folder in place of " +
                         own.string() + ". Rename that profiles folder to use " + own.string() + " again."));
}

// A --start that started nothing is shown in the window until dismissed.
TEST_F(Pages, StartFailuresAreShownUntilDismissed) {
    app.start_failures = {"--start: no such profile 'x' (checked /p/x.json)"};
    app.ui_start_failures(ui);
    EXPECT_EQ(ui.find("A machine was not started")->colour, th::RED);
    EXPECT_TRUE(ui.shows("--start: no such profile 'x' (checked /p/x.json)"));
    ui.reset();
    // reset() leaves the set of clicks empty, so a single insert is the whole input. The list is
    // emptied by that draw, and the next one shows that the notice is gone.
    ui.clicks.insert("Dismiss");
    app.ui_start_failures(ui);
    EXPECT_TRUE(app.start_failures.empty());
    ui.reset();
    app.ui_start_failures(ui);
    EXPECT_FALSE(ui.shows("A machine was not started"));
}
