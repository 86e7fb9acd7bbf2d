// Every page drawn through the recording layer: what it shows, what is enabled, what a click does.
#include <gtest/gtest.h>

#include <atomic>

#include "app/app.hpp"
#include "app/present.hpp"
#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/process.hpp"
#include "recording_ui.hpp"
#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/disk_tool.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using app_test::RecordingUi;
using machines::VmStatus;
namespace th = theme;

vm_profile::VmProfile profile(const std::string& name) {
    vm_profile::VmProfile p;
    p.name = name;
    p.qcow2_path = vm_profile::vm_dir() / (name + ".qcow2");
    p.ram_mb = 512;
    p.cpus = 1;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    return p;
}

// A job that stays running until the guard ends, so "busy" rules can be seen.
struct RunningJob {
    std::uint64_t id;
    RunningJob(jobs::JobKind kind, std::string target) : id(jobs::push(kind, std::move(target), "held")) {}
    ~RunningJob() { jobs::finish(id, common::Outcome(std::string("done"))); }
};

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_runtime();
        // Jobs of an earlier case in this process must not count as busy here.
        ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    }
    testing_support::TempHome home;
    app::VandryApp app;
    RecordingUi ui;
};

TEST_F(Pages, ActionsRailFollowsTheStatus) {
    auto p = profile("rail-a");
    machines::set_status(machines::shared_for(p.name), VmStatus::failed("boom"));
    app.ui_actions_rail(ui, p);
    for (const char* h : {"POWER", "CONSOLE", "CHECKPOINTS", "MAINTENANCE"}) EXPECT_TRUE(ui.shows(h)) << h;
    EXPECT_TRUE(ui.find("▶  Start")->enabled);
    EXPECT_FALSE(ui.find("🖵  Open Viewer")->enabled);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_EQ(ui.find("💾  Backup Disk")->tooltip, "Copies the full qcow2. Requires the VM to be stopped.");
    EXPECT_TRUE(ui.find("📁  Show Disk in Explorer")->enabled);

    ui.reset();
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    app.ui_actions_rail(ui, p);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_EQ(ui.find("💾  Backup Disk")->tooltip,
              "Copies the disk while the VM keeps running, as it is at the moment the copy starts. Checkpoints are "
              "not included.");

    ui.reset();
    machines::set_status(machines::shared_for(p.name), VmStatus::shutting_down());
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.find("⏳  Working…")->enabled);
    EXPECT_TRUE(ui.find("🖵  Open Viewer")->enabled);
    EXPECT_NE(ui.find("🖵  Open Viewer")->tooltip.find("issues a fresh SPICE password"), std::string::npos);
    EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled);
    EXPECT_TRUE(ui.find("💾  Backup Disk")->tooltip.empty()) << "no hover text on a disabled button";

    ui.reset();
    ui.clicks = {"📷  Manage Checkpoints"};
    app.ui_actions_rail(ui, p);
    EXPECT_EQ(app.tab, app::Tab::Checkpoints);
}

TEST_F(Pages, OneBackupAtATimeInTheWholeProgram) {
    auto a = profile("backup-a"), b = profile("backup-b");
    {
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
    platform::Command make;
    make.program = "/usr/bin/qemu-img";
    make.args = {"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "16M"};
    auto made = platform::run_capture(make);
    ASSERT_TRUE(made && made->status.success());
    std::atomic<bool> copying{false}, go_on{false};
    platform::testing::set_copy_observer([&] {
        copying = true;
        testing_support::eventually([&] { return go_on.load(); }, std::chrono::seconds(30));
    });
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
    go_on = true;
    EXPECT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    platform::testing::set_copy_observer({});
    auto jobs_of_p = backups_of_p();
    ASSERT_EQ(jobs_of_p.size(), 1u);
    EXPECT_EQ(jobs_of_p[0].state, jobs::JobState::Succeeded) << jobs_of_p[0].result;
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
    EXPECT_TRUE(now.kind == VmStatus::Kind::Starting || now.kind == VmStatus::Kind::Failed) << app::status_text(now);
    ui.reset();
    app.ui_actions_rail(ui, p);
    // Without a disk the start fails on its own; until then the rail shows the work in progress.
    EXPECT_TRUE(ui.shows("⏳  Working…") || ui.shows("▶  Start"));
    EXPECT_TRUE(testing_support::eventually(
        [&] { return machines::current_status(p.name).kind == VmStatus::Kind::Failed; }, std::chrono::seconds(10)));
}

// Without a monitor socket the guest cannot be asked to shut down: Shut Down asks first, and only
// the confirmation ends QEMU. With one, it shuts down at once.
TEST_F(Pages, ShutDownWithoutMonitorAsksBeforeEndingQemu) {
    auto p = profile("rail-nomon");
    machines::set_status(machines::shared_for(p.name), VmStatus::running());
    auto says = [&](std::string_view part) {
        for (const auto& i : ui.items)
            if (i.kind == "text" && i.text.find(part) != std::string::npos) return true;
        return false;
    };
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
        RunningJob other(jobs::JobKind::Checkpoint, "rail-other");
        app.ui_actions_rail(ui, p);
        for (const auto& i : ui.items) EXPECT_EQ(i.text.find("Waiting for"), std::string::npos) << i.text;
    }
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
    EXPECT_TRUE(app.new_checkpoint_name.empty());
    EXPECT_FALSE(app.include_ram_ack);
    auto all = jobs::snapshot();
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
    app.snapshots_error = "qemu-img: Could not open 'x'";
    app.ui_tab_snapshots(ui, p, VmStatus::stopped());
    EXPECT_EQ(ui.find("qemu-img: Could not open 'x'")->colour, th::RED);
    EXPECT_FALSE(ui.shows("No checkpoints on this disk yet."));
    EXPECT_TRUE(ui.shows("NAME"));

    app.snapshots_error.reset();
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
    EXPECT_NE(rows[0]->selected, rows[1]->selected) << "one row chosen, not every row of the name";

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
    ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
    auto all = jobs::snapshot();
    auto job = std::find_if(all.begin(), all.end(), [&](const jobs::Job& j) { return j.target == p.name; });
    ASSERT_NE(job, all.end());
    EXPECT_EQ(job->description, "Delete 'dup'");
    EXPECT_EQ(job->result, "Checkpoint 'dup' deleted");
    auto left = tasks::block_on(machines::list_snapshots(p));
    ASSERT_TRUE(left.ok()) << left.error();
    EXPECT_EQ(*left, std::vector<machines::Snapshot>{(*listed)[1]});
}

TEST_F(Pages, CheckpointNumberNamesAreNotTaken) {
    auto p = profile("cp-numbers");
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
    struct Case {
        const char* name;
        bool enabled;
        bool message;
    } cases[] = {{" web1 ", true, false}, {"web 1", false, true}, {"taken", false, true}, {"", false, false},
                 {"a-b_C9", true, false}, {"ünï", false, true}};
    for (const auto& c : cases) {
        ui.reset();
        app.new_name = c.name;
        app.ui_create_form(ui);
        EXPECT_EQ(ui.find("Create VM")->enabled, c.enabled) << c.name;
        const auto* msg = ui.find("Name must be unique and only contain letters, numbers, '-' or '_'.");
        EXPECT_EQ(msg != nullptr, c.message) << c.name;
        if (msg) {
            EXPECT_EQ(msg->colour, th::RED);
        }
    }
}

TEST_F(Pages, CreateFormRefusesADiskAnotherProfileNames) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto holder = profile("holder");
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

TEST_F(Pages, CreateFormPortEntry) {
    auto add = [&](const char* text) {
        ui.reset();
        app.new_port_text = text;
        ui.clicks = {"Add"};
        app.ui_create_form(ui);
    };
    add("70000");
    add("abc");
    add("-5");
    EXPECT_TRUE(app.new_udp_ports.empty());
    EXPECT_EQ(app.new_port_text, "-5") << "a refused entry stays in the box";
    add("+4434");
    EXPECT_EQ(app.new_udp_ports, (std::vector<std::uint16_t>{4434}));
    EXPECT_TRUE(app.new_port_text.empty());
    add("4434");
    EXPECT_EQ(app.new_udp_ports.size(), 1u);
    EXPECT_TRUE(app.new_port_text.empty()) << "a duplicate only empties the box";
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

TEST_F(Pages, CreateButtonRunsTheRealCreateJob) {
    std::filesystem::create_directories(vm_profile::vm_dir() / "profiles");
    app.new_name = "fresh";
    app.new_disk_gb = 4;
    app.show_create_form = true;
    ui.clicks = {"Create VM"};
    app.ui_create_form(ui);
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
    if (jobs::snapshot().empty()) {
        EXPECT_TRUE(ui.shows("Nothing has run yet."));
        EXPECT_TRUE(ui.all("spinner").empty());
    }
    auto id = jobs::push(jobs::JobKind::Machine, "pane-vm", "Start VM");
    ui.reset();
    app.ui_jobs_pane(ui, std::chrono::steady_clock::now() + 75s);
    EXPECT_EQ(ui.find("◐")->colour, th::AMBER);
    EXPECT_TRUE(ui.shows("1m 15s")) << "a running job's time is measured to now";
    EXPECT_EQ(ui.find("…")->colour, th::MUTED);
    EXPECT_EQ(ui.all("spinner").size(), 1u);
    EXPECT_EQ(ui.find("pane-vm")->colour, th::MUTED);
    for (const char* h : {"DESCRIPTION", "TARGET", "TIME", "RESULT"}) EXPECT_TRUE(ui.shows(h)) << h;
    jobs::finish(id, common::Outcome(common::err("qemu-system-x86_64 not found at /nowhere")));
    ui.reset();
    ui.clicks = {"✕"};
    app.ui_jobs_pane(ui);
    EXPECT_EQ(ui.find("✖")->colour, th::RED);
    EXPECT_EQ(ui.find("qemu-system-x86_64 not found at /nowhere")->colour, th::RED);
    EXPECT_FALSE(app.show_jobs_pane);
    EXPECT_EQ(ui.find("✕")->tooltip, "Hide jobs pane");

    // Newest first; a running job with a control shows its advance, and "Cancel" when it can stop.
    auto control = std::make_shared<jobs::Control>(true);
    auto copy = jobs::push(jobs::JobKind::Clone, "a-machine-name-far-too-long-for-the-column", "Clone VM", control);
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
    const auto* target = ui.find("a-machine-name-far-too-long…");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->tooltip, "a-machine-name-far-too-long-for-the-column");
    ASSERT_TRUE(ui.find("Cancel"));
    EXPECT_TRUE(ui.find("Cancel")->enabled);
    ui.reset();
    ui.clicks = {"Cancel"};
    app.ui_jobs_pane(ui);
    EXPECT_TRUE(control->cancel_requested());
    ui.reset();
    app.ui_jobs_pane(ui);
    EXPECT_FALSE(ui.shows("Cancel"));
    ASSERT_TRUE(ui.find("Cancelling…"));
    EXPECT_FALSE(ui.find("Cancelling…")->enabled);
    jobs::finish(copy, common::Outcome(common::err("Cancelled: the partial copy was removed")));
    ui.reset();
    app.ui_jobs_pane(ui);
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
    std::filesystem::create_symlink(a.qcow2_path, b.qcow2_path);
    for (const auto& p : {a, b, own}) ASSERT_TRUE(vm_profile::save(p));
    machines::set_status(machines::shared_for(a.name), VmStatus::running());

    auto frame = app.update_state(std::chrono::steady_clock::now());
    app.ui_machine_list(ui, frame.profiles());
    for (const char* note : {"Shares its disk with disk-b", "Shares its disk with disk-a"}) {
        ASSERT_TRUE(ui.shows(note)) << note;
        EXPECT_EQ(ui.find(note)->colour, th::AMBER);
    }
    std::size_t notes = 0;
    for (const auto& i : ui.items) notes += i.text.rfind("Shares its disk", 0) == 0;
    EXPECT_EQ(notes, 2u) << "a machine with a disk of its own has no note";

    ui.reset();
    ui.clicks = {"▶  Start"};
    app.ui_actions_rail(ui, b);
    EXPECT_FALSE(ui.find("▶  Start")->enabled);
    EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled);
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
    auto n = jobs::running_count();
    EXPECT_EQ(ui.find(app::jobs_running_text(n))->colour, th::AMBER);
    EXPECT_EQ(ui.all("spinner").size(), 1u);
    ui.reset();
    app.ui_top_bar(ui, two);
    EXPECT_FALSE(ui.find("☰ Jobs")->selected);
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
    EXPECT_EQ(ui.items.size(), 3u) << "a running guest shows no guest label";
    stats.guest_status = "paused";
    ui.reset();
    app.ui_page_header(ui, p, VmStatus::running(), stats);
    EXPECT_EQ(ui.find("(guest: paused)")->colour, th::AMBER);

    ui.reset();
    ui.clicks = {"Performance"};
    app.ui_tab_strip(ui);
    EXPECT_EQ(app.tab, app::Tab::Performance);
    EXPECT_TRUE(ui.find("Overview")->selected) << "drawn before the click took effect";
}

TEST_F(Pages, OverviewConfigurationAndSettings) {
    std::filesystem::create_directories(vm_profile::vm_dir());
    auto p = profile("ov");
    p.extra_udp_hostfwds = {4434, 4435};
    p.local_tcp_hostfwds = {8080};
    p.notes = "  disk requested at 40 GB ";
    ASSERT_TRUE(vm_profile::save(p));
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
    ui.clicks = {"⟳"};
    ui.toggles = {"Start automatically when this app opens"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    EXPECT_FALSE(app.disk_info_cache.contains(p.name)) << "a fresh look-up is due";
    EXPECT_TRUE(vm_profile::load(p.name)->auto_start) << "saved at once";
    EXPECT_FALSE(app.config_error);

    ui.reset();
    ui.clicks = {"qemu64  ▾"};
    app.ui_tab_overview(ui, p, VmStatus::stopped(), {});
    ASSERT_TRUE(app.cpu_picker_open);
    ui.reset();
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
    ASSERT_GE(charts.size(), 2u);
    EXPECT_EQ(charts[0]->top, 100);
    EXPECT_EQ(charts[0]->colour, th::ACCENT);
    EXPECT_EQ(charts[1]->top, 4096.0f * 1024 * 1024);
    EXPECT_EQ(charts[1]->colour, th::BLUE);
    EXPECT_TRUE(ui.shows("scale 0–100%"));
    EXPECT_TRUE(ui.shows("scale 0–" + machines::format_bytes_short(4096ull << 20)));
    EXPECT_TRUE(ui.shows("Rolling 180-second window, sampled once per second."));
}

TEST_F(Pages, MissingToolsNotice) {
    app.ui_missing_tools(ui, app::missing_tools());
    EXPECT_TRUE(ui.items.empty()) << "QEMU and virt-viewer are installed here: no notice at all";

    tools::set_override(tools::Tool::RemoteViewer, std::filesystem::path("/nonexistent/remote-viewer"));
    ui.reset();
    app.ui_missing_tools(ui, app::missing_tools());
    EXPECT_EQ(ui.find("Before your first machine")->colour, th::AMBER);
    EXPECT_EQ(ui.all("button").size(), 1u) << "one button per missing tool";
    EXPECT_EQ(ui.find("Get virt-viewer 11 — shows a machine's screen")->tooltip,
              tools::download_page(tools::Tool::RemoteViewer));
    tools::set_override(tools::Tool::QemuSystem, std::filesystem::path("/nonexistent/qemu"));
    ui.reset();
    app.ui_missing_tools(ui, app::missing_tools());
    auto buttons = ui.all("button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]->text, "Get QEMU — runs the machines") << "in table order";
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    tools::set_override(tools::Tool::RemoteViewer, std::nullopt);
}

TEST_F(Pages, SharedFolderSection) {
    app.ui_shared_folder_section(ui);
    EXPECT_TRUE(ui.shows("SHARED FOLDER AIRLOCK"));
    EXPECT_EQ(ui.find("checking…")->colour, th::MUTED);
    EXPECT_FALSE(ui.find("🔓 Open")->enabled) << "disabled until the first answer";
    EXPECT_EQ(ui.find("📂")->tooltip, "Open folder in File Explorer");
    app.share_open = false;
    ui.reset();
    app.ui_shared_folder_section(ui);
    EXPECT_EQ(ui.find("🔒  Closed — no path in or out")->colour, th::ACCENT);
    EXPECT_TRUE(ui.find("🔓 Open")->enabled);
    app.share_open = true;
    {
        RunningJob airlock(jobs::JobKind::SharedFolder, "host");
        ui.reset();
        app.ui_shared_folder_section(ui);
        EXPECT_EQ(ui.find("🔓  Open — guest can reach it")->colour, th::AMBER);
        EXPECT_FALSE(ui.find("🔒 Close")->enabled);
        EXPECT_TRUE(ui.shows("Waiting for Samba…")) << "nothing needs elevation on Linux";
    }
}

}  // namespace
