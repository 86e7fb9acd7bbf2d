// The lifecycle pages through the recording layer: the Hardware card's saves, the rail's buttons,
// and the clone, delete, restore and existing-disk dialogs with their exact texts and clicks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/process.hpp"
#include "recording_ui.hpp"
#include "support/support.hpp"
#include "machines/backup.hpp"
#include "machines/backup_trash.hpp"
#include "machines/checkpoints.hpp"
#include "machines/registry.hpp"
#include "tasks/runtime.hpp"
#include "theme/theme.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace {

using app_test::RecordingUi;
using machines::VmStatus;
namespace fs = std::filesystem;

// Runs qemu-img to its end and records a test failure if it could not be run or exited with an
// error. It returns void because ASSERT_TRUE returns from the enclosing function with no value;
// that leaves just this helper, so the calling test goes on after the recorded failure.
void qemu_img(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-img";
    cmd.args = std::move(args);
    auto out = platform::run_capture(cmd);
    // There are two ways to fail, with their text in different places: a program that ran and
    // failed explains itself in its stderr, while one that could not be run leaves an error in
    // out. The test of out comes first because out->status exists only on success.
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
}

// Leaves the machine Stopped whatever happens.
struct Status {
    std::string name;
    // The body reads the member name, which is initialised before the body runs; the parameter n
    // has been moved from by then.
    Status(std::string n, VmStatus s) : name(std::move(n)) { machines::set_status(machines::shared_for(name), s); }
    // The status goes back to stopped, not to what it was before the guard, so an inner guard for
    // the same machine would also undo an outer one. Tests put the guard in a block of its own
    // when later steps need the machine stopped.
    ~Status() { machines::set_status(machines::shared_for(name), VmStatus::stopped()); }
};

// A job of the machine that stays running while the guard lives.
struct HeldJob {
    std::uint64_t id;
    // The text in what becomes the job's description, which the dialogs quote when they refuse a
    // busy machine. The id is kept so that the destructor ends this very job.
    HeldJob(jobs::JobKind kind, const std::string& target, const char* what) : id(jobs::push(kind, target, what)) {}
    // Ending the job matters beyond the test that made it: SetUp waits until no job is running, so
    // a job left open would fail the next test of the fixture after 20 seconds.
    ~HeldJob() { jobs::finish(id, common::Outcome(std::string("done"))); }
};

// Gives the plain text items in the order they were drawn, leaving out buttons, checkboxes and
// fields. Comparing the whole list finds an extra, missing or misplaced line, which a search for
// single texts would not.
std::vector<std::string> texts(const RecordingUi& ui) {
    std::vector<std::string> out;
    for (const auto& i : ui.items)
        if (i.kind == "text") out.push_back(i.text);
    return out;
}

// Waits up to 30 seconds for a job of this kind and target to leave the Running state, whether it
// succeeded or failed, so callers check the state themselves. If several match, the last one in
// the snapshot is returned; if none ends in time, the result is empty.
std::optional<jobs::Job> ended(jobs::JobKind kind, const std::string& target) {
    std::optional<jobs::Job> job;
    // The result of the wait is not looked at here: a timeout shows as an empty job, which callers
    // catch with ASSERT_TRUE before they read it.
    testing_support::eventually(
        [&] {
            for (auto& j : jobs::snapshot())
                if (j.kind == kind && j.target == target && j.state != jobs::JobState::Running) job = j;
            return job.has_value();
        },
        std::chrono::seconds(30));
    return job;
}

// Gives each test its own folders, application object and recorder. A test plays the user by
// filling the recorder's clicks, typed, numbers, steps or toggles, drawing one frame, and then
// reading either the drawn items or the saved profile. Effects of input are mostly looked for in a
// further frame drawn without input.
class LifecyclePages : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_runtime();
        // The job list is shared by the whole process, so work begun by an earlier test could
        // still be running and make a machine here look busy or write files during the test.
        ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
        // The folder must be there before machine() is called, since qemu-img does not create the
        // parent folders of an image.
        fs::create_directories(vm_profile::vm_dir());
    }
    // A saved machine with a real 16 MiB disk.
    vm_profile::VmProfile machine(const std::string& name) {
        vm_profile::VmProfile p;
        p.name = name;
        p.qcow2_path = vm_profile::vm_dir() / (name + ".qcow2");
        p.ram_mb = 1024;
        p.cpus = 1;
        // Machines made here start with the same two ports. A test that needs two machines with
        // different ports has to change one and save it again, as the number field test does with
        // 5931 and 2223.
        p.spice_port = 5930;
        p.ssh_host_port = 2222;
        qemu_img({"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "16M"});
        // EXPECT is used because this function returns a profile: an ASSERT needs a function
        // returning void and would not compile here.
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }
    // Draws one frame of the dialog into an emptied recorder, so that what is found afterwards
    // comes from this frame and not from the rail or an earlier state of the dialog. Input for a
    // frame is set after this call and followed by a direct call of ui_lifecycle_dialog.
    void draw_dialog(const vm_profile::VmProfile& p) {
        ui.reset();
        app.ui_lifecycle_dialog(ui, p);
    }
    // The order of these members matters. data_home has to exist before xdg reads its path, and
    // both folders and the variable are set up before app is constructed. Destruction runs the
    // other way, so app is gone before the environment is put back and the folders go.
    testing_support::TempHome home;
    testing_support::TempDir data_home;
    testing_support::EnvGuard xdg{"XDG_DATA_HOME", data_home.path().string()};
    app::VandryApp app;
    RecordingUi ui;
};

// --- the Hardware card ---

// What is typed into a number field and left is saved, brought within range with a note that
// says so, or refused with the reason; nothing typed is dropped without a word.
TEST_F(LifecyclePages, HardwareCardNumberFieldsTakeWhatIsTypedOrSayWhy) {
    auto p = machine("nums");
    auto other = machine("other");
    other.spice_port = 5931;
    other.ssh_host_port = 2223;
    ASSERT_TRUE(vm_profile::save(other).ok());
    // The limit depends on the computer running the test, so the CPU case below builds its input
    // and its expected note from it. On a host with a limit of 8, it types 15 and expects 8.
    const auto cpus = app::host_cpu_limit();
    // The cases build on one another: the four numbers are the whole saved state after a case, not
    // just the field it changes. Typing 100 saves 512 MB, for example, and that 512 is expected in
    // the later rows too. Moving or removing a row therefore means changing those after it.
    struct Case {
        const char* field;
        std::string typed;
        std::uint32_t ram, cpus, spice, ssh;
        // An empty note means that no entry for the field may remain in app.field_notes, so a good
        // value also has to clear the note left by an earlier bad one.
        std::optional<std::string> note;
    } cases[] = {
        {"hw_ram_mb", " 3072 ", 3072, 1, 5930, 2222, std::nullopt},
        {"hw_ram_mb", "100", 512, 1, 5930, 2222, "100 is less than 512, the least it can be: it was set to 512"},
        {"hw_ram_mb", "12.5", 512, 1, 5930, 2222, "\"12.5\" is not a whole number: it stays 512"},
        {"hw_cpus", std::to_string(cpus + 7), 512, cpus, 5930, 2222,
         common::fill("{} is more than {}, the most it can be: it was set to {}", cpus + 7, cpus, cpus)},
        {"hw_cpus", "1", 512, 1, 5930, 2222, std::nullopt},
        {"hw_spice_port", "5940", 512, 1, 5940, 2222, std::nullopt},
        {"hw_spice_port", "5931", 512, 1, 5940, 2222, "Port 5931 is the SPICE port of other — the SPICE port stays 5940."},
        {"hw_ssh_port", "2223", 512, 1, 5940, 2222, "Port 2223 is the SSH port of other — the SSH port stays 2222."},
        {"hw_ssh_port", "5940", 512, 1, 5940, 2222,
         "Port 5940 is already this machine's SPICE port — the SSH port stays 2222."},
        {"hw_ssh_port", "2300", 512, 1, 5940, 2300, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + std::string(" <- ") + c.typed);
        ui.reset();
        ui.numbers = {{c.field, c.typed}};
        app.ui_hardware_card(ui, p, VmStatus::stopped());
        // The profile is read back from its file, so the checks below see what was really saved.
        // It is also the starting state of the next case.
        p = *vm_profile::load("nums");
        EXPECT_EQ(p.ram_mb, c.ram);
        EXPECT_EQ(p.cpus, c.cpus);
        EXPECT_EQ(p.spice_port, c.spice);
        EXPECT_EQ(p.ssh_host_port, c.ssh);
        // The second frame has no input: the note must still be there once the frame in which the
        // value was typed is over, or the user would hardly see it.
        ui.reset();
        app.ui_hardware_card(ui, p, VmStatus::stopped());
        if (c.note) {
            ASSERT_TRUE(ui.find(*c.note)) << *c.note;
            EXPECT_EQ(ui.find(*c.note)->colour, theme::AMBER);
        } else {
            EXPECT_FALSE(app.field_notes.contains(c.field)) << "a clean value takes the note away";
        }
    }
    // The step buttons, within the range.
    ui.reset();
    // The cases above end with 512 MB and 1 CPU. Three steps up give 512 plus three times
    // RAM_STEP_MB, while two steps down from 1 CPU would reach -1 and must stop at 1 rather than
    // wrap round to a huge unsigned number.
    ui.steps = {{"hw_ram_mb", 3}, {"hw_cpus", -2}};
    app.ui_hardware_card(ui, p, VmStatus::stopped());
    p = *vm_profile::load("nums");
    EXPECT_EQ(p.ram_mb, 512u + 3 * app::RAM_STEP_MB);
    EXPECT_EQ(p.cpus, 1u);
    EXPECT_EQ(ui.find("hw_spice_port")->top, 65535.0f);
}

TEST(RamWarning, SaysWhenTheHostHasLess) {
    // The host has 23 GiB, given in bytes, while the machine's memory is given in MB. 23 * 1024 MB
    // is exactly the host's memory and gives no warning; 65536 MB is 64 GiB and does. A host size
    // of 0 means not known, which must not be read as having no memory.
    const std::uint64_t host = 23ull << 30;
    EXPECT_FALSE(app::ram_warning(23 * 1024, host));
    EXPECT_FALSE(app::ram_warning(65536, 0)) << "host not measured yet";
    EXPECT_EQ(app::ram_warning(65536, host),
              "⚠  More than the " + machines::format_bytes_short(host) +
                  " this computer has: QEMU may fail to start the machine, or the host may slow to a crawl swapping.");
}

TEST_F(LifecyclePages, HardwareCardSavesEachChangeAtOnce) {
    auto p = machine("hw");
    p.iso_path = "/isos/debian.iso";
    ASSERT_TRUE(vm_profile::save(p).ok());
    auto other = machine("neighbour");
    // Port 5000 is taken by the neighbour now, so that the port cases further down have something
    // to collide with.
    other.extra_udp_hostfwds = {5000};
    ASSERT_TRUE(vm_profile::save(other).ok());

    app.ui_hardware_card(ui, p, VmStatus::stopped());
    for (const char* label : {"HARDWARE", "RAM (MB):", "CPUs:", "Install ISO:", "/isos/debian.iso", "Firmware:"})
        EXPECT_TRUE(ui.shows(label)) << label;
    EXPECT_EQ(ui.find("hw_cpus")->top, static_cast<float>(app::host_cpu_limit())) << "CPUs up to the host's threads";
    EXPECT_EQ(ui.find("hw_ram_mb")->top, static_cast<float>(app::ram_limit_mb()));
    EXPECT_FALSE(ui.shows("The machine is running: changes take effect on its next Start."));

    ui.reset();
    ui.numbers = {{"hw_ram_mb", "2048"}};
    app.ui_hardware_card(ui, p, VmStatus::stopped());
    p = *vm_profile::load("hw");
    EXPECT_EQ(p.ram_mb, 2048u);

    ui.reset();
    ui.clicks = {"Eject"};
    app.ui_hardware_card(ui, p, VmStatus::stopped());
    // Eject is checked in the saved profile first, and then in a new frame, where the button is
    // still drawn but disabled because there is nothing left to eject.
    p = *vm_profile::load("hw");
    EXPECT_FALSE(p.iso_path);
    ui.reset();
    app.ui_hardware_card(ui, p, VmStatus::stopped());
    EXPECT_FALSE(ui.find("Eject")->enabled);
    EXPECT_TRUE(ui.shows("(none)"));

    // Ports: the create form's rules, and a port another machine forwards is refused.
    struct Case {
        const char* typed;
        // The forwarded ports after the case, which carry over to the next one. Adding 4434 a
        // second time is no error and makes no second entry, and the refused inputs leave the list
        // as it was.
        std::vector<std::uint16_t> ports;
        // Refused text stays in the field so that it can be corrected, while an accepted port
        // empties it. 70000 must be refused as a number before it is narrowed: cut to 16 bits it
        // would become 4464, a valid port nobody asked for.
        const char* left_in_field;
        std::optional<std::string> error;
    } cases[] = {
        {"4434", {4434}, "", std::nullopt},
        {"4434", {4434}, "", std::nullopt},
        {"abc", {4434}, "abc", "\"abc\" is not a port number: ports run from 1 to 65535."},
        {"70000", {4434}, "70000", "70000 is above 65535, the highest port."},
        {"5000", {4434}, "5000", "UDP port 5000 is already forwarded to neighbour"},
        {"+4435", {4434, 4435}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ui.reset();
        // The text and the click arrive in the same frame, so the field has to be taken in before
        // the button acts on it.
        ui.typed = {{"hw_port", c.typed}};
        ui.clicks = {"Add"};
        app.ui_hardware_card(ui, p, VmStatus::stopped());
        p = *vm_profile::load("hw");
        EXPECT_EQ(p.extra_udp_hostfwds, c.ports);
        EXPECT_EQ(app.lifecycle.port_text, c.left_in_field);
        EXPECT_EQ(app.lifecycle.port_error, c.error);
        // A frame without input follows, to show that the error stays on the card until another
        // entry replaces it.
        ui.reset();
        app.ui_hardware_card(ui, p, VmStatus::stopped());
        if (c.error) {
            ASSERT_TRUE(ui.find(*c.error));
            EXPECT_EQ(ui.find(*c.error)->colour, theme::RED);
        }
    }
    ui.reset();
    // The list holds 4434 and 4435 at this point, so two chips are clicked in one frame. 4434 is
    // what remains, which means that the later chip is the one removed.
    ui.clicks = {"✕"};
    app.ui_hardware_card(ui, p, VmStatus::stopped());
    // The recorder clicks every chip's "✕" at once: still one removal per frame.
    EXPECT_EQ(vm_profile::load("hw")->extra_udp_hostfwds, std::vector<std::uint16_t>{4434});

    ui.reset();
    app.ui_hardware_card(ui, p, VmStatus::running());
    EXPECT_EQ(ui.find("The machine is running: changes take effect on its next Start.")->colour, theme::AMBER);
}

// --- the rail ---

TEST_F(LifecyclePages, RailButtonsFollowTheStatus) {
    auto p = machine("rail");
    struct Case {
        VmStatus status;
        bool clone, remove, restore;
    } cases[] = {
        {VmStatus::stopped(), true, true, true},
        {VmStatus::failed("boom"), true, true, true},
        {VmStatus::running(), false, false, false},
        {VmStatus::starting(), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(app::status_text(c.status));
        // The guard lives for one round of the loop, so the machine is stopped again before the
        // next status is set and also before the restore check after the loop. There, the held job
        // alone can be what disables the buttons.
        Status s(p.name, c.status);
        ui.reset();
        app.ui_actions_rail(ui, p);
        EXPECT_EQ(ui.find("Clone Machine…")->enabled, c.clone);
        EXPECT_EQ(ui.find("Delete Machine…")->enabled, c.remove);
        EXPECT_EQ(ui.find("Restore from Backup…")->enabled, c.restore);
    }
    // While a restore of the machine runs it can be neither started nor backed up.
    HeldJob restoring(jobs::JobKind::Restore, p.name, "Restore disk");
    ui.reset();
    app.ui_actions_rail(ui, p);
    EXPECT_FALSE(ui.find("▶  Start")->enabled);
    EXPECT_FALSE(ui.find("💾  Backup Disk")->enabled);
}

// --- clone ---

TEST_F(LifecyclePages, CloneDialogChecksTheNameAndClonesIntoASelectedMachine) {
    auto p = machine("src");
    // This name is used below as one already taken. The suggested name src-clone stays free, so
    // the dialog opens with a name that can be used at once.
    machine("src-clone-taken");
    ui.clicks = {"Clone Machine…"};
    app.ui_actions_rail(ui, p);
    // Opening the dialog fills in the machine's name followed by -clone. The size is then given as
    // unknown because nothing has put this machine into app.disk_info_cache.
    EXPECT_EQ(app.lifecycle.clone_name, "src-clone");
    draw_dialog(p);
    EXPECT_TRUE(ui.shows("CLONE MACHINE"));
    EXPECT_TRUE(ui.shows("Copies the disk of src (size unknown on host) to a new machine with a disk, ports and "
                         "profile of its own. Forwarded ports and automatic start are not copied."));
    EXPECT_TRUE(ui.find("Clone")->enabled);

    // One name has a space and the other belongs to an existing machine; both give the same
    // message. The name is typed in one frame and judged in the next, which is drawn without
    // input.
    for (const char* bad : {"bad name", "src-clone-taken"}) {
        SCOPED_TRACE(bad);
        draw_dialog(p);
        ui.typed = {{"clone_name", bad}};
        app.ui_lifecycle_dialog(ui, p);
        draw_dialog(p);
        EXPECT_FALSE(ui.find("Clone")->enabled);
        EXPECT_EQ(ui.find("Name must be unique and only contain letters, numbers, '-' or '_'.")->colour, theme::RED);
    }
    {
        // A name whose files could never be made is refused with the reason, before any copy.
        const std::string long_name(260, 'n');
        draw_dialog(p);
        ui.typed = {{"clone_name", long_name}};
        app.ui_lifecycle_dialog(ui, p);
        draw_dialog(p);
        EXPECT_FALSE(ui.find("Clone")->enabled);
        bool said = false;
        // Just the start of the message is compared, as the rest goes into detail that this test
        // does not fix.
        for (const auto& i : ui.items) said = said || i.text.starts_with("The name is too long: ");
        EXPECT_TRUE(said);
    }
    {
        // The name fresh is valid and unused, so the running backup is the one reason left for
        // Clone to be disabled. Once the block ends the job is finished, and the name typed here
        // is the one the clone is made with below.
        HeldJob backup(jobs::JobKind::Backup, p.name, "Back up disk");
        ui.typed = {{"clone_name", "fresh"}};
        draw_dialog(p);
        ui.typed = {{"clone_name", "fresh"}};
        app.ui_lifecycle_dialog(ui, p);
        EXPECT_FALSE(ui.find("Clone")->enabled);
        EXPECT_TRUE(ui.shows("src is busy: \"Back up disk\" is still running — it cannot be cloned now."));
    }
    draw_dialog(p);
    ui.clicks = {"Clone"};
    app.ui_lifecycle_dialog(ui, p);
    // The dialog closes in the frame of the click, without waiting for the copy, which goes on as
    // a job.
    EXPECT_EQ(app.lifecycle.dialog, app::LifecycleDialog::None);
    auto job = ended(jobs::JobKind::Clone, "src");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_EQ(job->description, "Clone VM");
    ASSERT_TRUE(job->control && job->control->cancellable());
    // A finished job does not change the selection by itself: the application takes up the result
    // when it polls, so the poll has to come before app.selected is checked.
    app.poll_lifecycle();
    EXPECT_EQ(app.selected, "fresh");
    EXPECT_TRUE(vm_profile::load("fresh"));
}

// --- delete ---

TEST_F(LifecyclePages, DeleteConfirmationNamesExactlyWhatGoes) {
    auto p = machine("old");
    // A real backup is made first and waited for, so that the dialog has one to list among the
    // things it keeps.
    ASSERT_TRUE(tasks::block_on(machines::backup_disk(p)).ok());
    // The second number is the space used on the host: 196608 / 1024 = 192, shown as 192.0 KB. The
    // first is the 16 MiB the guest sees. Filling the cache by hand makes the text independent of
    // how much space qemu-img really used.
    app.disk_info_cache.emplace(p.name, machines::DiskInfo{16u << 20, 196608});
    ui.clicks = {"Delete Machine…"};
    app.ui_actions_rail(ui, p);
    draw_dialog(p);
    const auto dir = vm_profile::vm_dir().string(), run = vm_profile::qmp_runtime_dir().string();
    EXPECT_EQ(texts(ui), (std::vector<std::string>{
                             "Delete old?",
                             "This deletes:",
                             "•  the profile " + dir + "/profiles/old.json",
                             "•  its monitor socket, log and secret files in " + run,
                             "This keeps:",
                             "•  the disk image " + dir + "/old.qcow2",
                             "•  its backup in " + dir + "/backups",
                         }));
    EXPECT_TRUE(ui.find("Also delete the disk image (192.0 KB on host)")->enabled);

    ui.reset();
    // Ticking the box moves the disk image from the list of kept things to the list of deleted
    // ones, with its size and the word trash. The backup must stay in the kept list, as it does
    // not go with the disk.
    ui.toggles = {"Also delete the disk image (192.0 KB on host)"};
    app.ui_lifecycle_dialog(ui, p);
    draw_dialog(p);
    EXPECT_EQ(texts(ui), (std::vector<std::string>{
                             "Delete old?",
                             "This deletes:",
                             "•  the profile " + dir + "/profiles/old.json",
                             "•  the disk image " + dir + "/old.qcow2 (192.0 KB on host), moved to the trash",
                             "•  its monitor socket, log and secret files in " + run,
                             "This keeps:",
                             "•  its backup in " + dir + "/backups",
                         }));
    {
        Status running(p.name, VmStatus::running());
        draw_dialog(p);
        EXPECT_FALSE(ui.find("Delete Machine")->enabled);
        EXPECT_EQ(ui.find("old is running — it cannot be deleted now.")->colour, theme::RED);
    }
    // The machine is selected before it is deleted, because the last check is that the poll clears
    // the selection.
    app.selected = p.name;
    ui.reset();
    ui.clicks = {"Delete Machine"};
    app.ui_lifecycle_dialog(ui, p);
    auto job = ended(jobs::JobKind::Delete, "old");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_FALSE(vm_profile::load("old"));
    // The trash folder lies under XDG_DATA_HOME, which the fixture points to a temporary folder,
    // so the test does not touch the trash of the user running it.
    EXPECT_TRUE(fs::exists(data_home / "Trash" / "files" / "old.qcow2"));
    app.poll_lifecycle();
    EXPECT_FALSE(app.selected) << "the deleted machine stayed selected";
}

TEST_F(LifecyclePages, DeleteOffersNoDiskThatIsNotTheMachinesOwn) {
    testing_support::TempDir outside;
    auto p = machine("pointer");
    p.qcow2_path = outside / "elsewhere.qcow2";
    qemu_img({"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "16M"});
    ASSERT_TRUE(vm_profile::save(p).ok());
    // The dialog is opened by setting its state directly instead of through the rail, which lets
    // the next line set a choice that a user could not make with the box disabled.
    app.lifecycle = {app::LifecycleDialog::Delete, p.name};
    // The wish to delete the disk is already set, yet the box must be drawn both disabled and
    // unticked: a disk outside the machines folder is not offered for deletion even when the
    // stored choice says so.
    app.lifecycle.delete_disk = true;
    draw_dialog(p);
    EXPECT_FALSE(ui.find("Also delete the disk image (size unknown on host)")->enabled);
    EXPECT_FALSE(ui.find("Also delete the disk image (size unknown on host)")->selected);
    EXPECT_EQ(ui.find("The disk image cannot be deleted here: " + p.qcow2_path.string() +
                      " is not inside the machines folder " + vm_profile::vm_dir().string() + ".")
                  ->colour,
              theme::AMBER);
}

// --- restore ---

// The backups list is there while the machine runs: a backup chosen goes to the trash, with its
// variable store, only once the question naming it is answered; anything else is refused.
TEST_F(LifecyclePages, BackupsListMovesABackupToTheTrashAfterAsking) {
    auto p = machine("arch");
    Status running(p.name, VmStatus::running());
    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    // The number in a backup's name is its time in seconds since 1970: 86400 is one day, shown as
    // 1970-01-02 00:00 UTC, and 172800 is two days. The older backup alone has a variable store
    // beside it.
    for (const char* f : {"arch-86400.qcow2", "arch-86400.vars.qcow2", "arch-172800.qcow2"})
        qemu_img({"create", "-q", "-f", "qcow2", (dir / f).string(), "16M"});
    ui.clicks = {app::BACKUPS_LABEL};
    app.ui_actions_rail(ui, p);
    // The list is read in the background and reaches app.lifecycle.backups through poll_lifecycle,
    // so the poll has to be repeated inside the wait. Waiting without it would run into the
    // timeout.
    ASSERT_TRUE(testing_support::eventually([&] { app.poll_lifecycle(); return app.lifecycle.backups.has_value(); },
                                            std::chrono::seconds(20)));
    draw_dialog(p);
    EXPECT_TRUE(ui.shows(theme::section_title("Backups"))) << "headed as what was asked for";
    auto rows = ui.all("selectable");
    // Three files give two rows, because a variable store belongs to its backup and is not a
    // backup of its own.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(ui.find("Restore")->enabled);
    EXPECT_FALSE(ui.find("🗑  Move to Trash…")->enabled) << "nothing chosen yet";
    // The newest backup comes first, so the second row is the one from day one. Its text is copied
    // here since the recorder is reset before the text is used as a click.
    const std::string older = rows[1]->text;
    EXPECT_TRUE(older.ends_with("arch-86400.qcow2   with UEFI variable store")) << older;
    ui.reset();
    ui.clicks = {older};
    app.ui_lifecycle_dialog(ui, p);
    ui.reset();
    ui.clicks = {"🗑  Move to Trash…"};
    app.ui_lifecycle_dialog(ui, p);
    EXPECT_TRUE(fs::exists(dir / "arch-86400.qcow2")) << "one click moves nothing";
    draw_dialog(p);
    const auto& chosen = app.lifecycle.backups->at(1);
    // The size an empty image takes up depends on qemu-img and the file system, so the expected
    // text is built from the value the list itself read.
    const auto size = machines::format_bytes_short(chosen.info->actual_size);
    EXPECT_EQ(ui.find("⚠  Move the backup of 1970-01-02 00:00 UTC (arch-86400.qcow2, " + size + ") to the trash?")->colour,
              theme::AMBER);
    EXPECT_TRUE(ui.shows("Its UEFI variable store arch-86400.vars.qcow2 goes to the trash with it."));
    ui.reset();
    ui.clicks = {"🗑  Move Backup to Trash"};
    app.ui_lifecycle_dialog(ui, p);
    // Moving a backup to the trash runs as a job of kind Backup, so that is the kind to wait for.
    auto job = ended(jobs::JobKind::Backup, "arch");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->result, "Moved arch-86400.qcow2 and its UEFI variable store to the trash");
    const auto trash = data_home.path() / "Trash" / "files";
    EXPECT_TRUE(fs::exists(trash / "arch-86400.qcow2"));
    EXPECT_TRUE(fs::exists(trash / "arch-86400.vars.qcow2"));
    EXPECT_FALSE(fs::exists(dir / "arch-86400.qcow2"));
    EXPECT_TRUE(fs::exists(dir / "arch-172800.qcow2"));
    draw_dialog(p);  // the list is read again
    ASSERT_TRUE(testing_support::eventually([&] { app.poll_lifecycle(); return app.lifecycle.backups.has_value(); },
                                            std::chrono::seconds(20)));
    draw_dialog(p);
    EXPECT_EQ(ui.all("selectable").size(), 1u);

    // These are a backup name of another machine, this machine's own live disk, and a proper name
    // with something added after its ending. The last two show that neither being an existing
    // qcow2 file nor starting like a backup is enough.
    for (const auto& bad : {dir / "other-86400.qcow2", p.qcow2_path, dir / "arch-172800.qcow2.x"}) {
        auto refused = machines::trash_backup_now("arch", bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), common::path_text(bad) + " is not a backup of arch in " + common::path_text(dir));
    }
    EXPECT_TRUE(fs::exists(p.qcow2_path));
}

TEST_F(LifecyclePages, RestoreDialogListsBackupsNewestFirstAndConfirms) {
    auto p = machine("db");
    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    // The older file is created first, so a list in order of creation would fail the newest-first
    // check below.
    for (const char* f : {"db-86400.qcow2", "db-172800.qcow2"}) qemu_img({"create", "-q", "-f", "qcow2", (dir / f).string(), "16M"});
    ui.clicks = {"Restore from Backup…"};
    app.ui_actions_rail(ui, p);
    draw_dialog(p);
    EXPECT_TRUE(ui.shows(theme::section_title("Restore from Backup")));
    EXPECT_TRUE(ui.shows("Reading the backups…"));
    ASSERT_TRUE(testing_support::eventually([&] { app.poll_lifecycle(); return app.lifecycle.backups.has_value(); },
                                            std::chrono::seconds(20)));
    draw_dialog(p);
    auto rows = ui.all("selectable");
    ASSERT_EQ(rows.size(), 2u);
    // Date, size on the host (as qemu-img reports it), file name.
    auto row_is = [](const std::string& row, const std::string& date, const std::string& file) {
        // The date and the file name are compared exactly, but of the size only the unit is,
        // because the number depends on the host.
        return row.starts_with(date + "   ") && row.ends_with(" KB   " + file);
    };
    EXPECT_TRUE(row_is(rows[0]->text, "1970-01-03 00:00 UTC", "db-172800.qcow2")) << rows[0]->text;
    EXPECT_TRUE(row_is(rows[1]->text, "1970-01-02 00:00 UTC", "db-86400.qcow2")) << rows[1]->text;
    EXPECT_FALSE(ui.find("Restore")->enabled) << "nothing chosen yet";

    const std::string older = rows[1]->text;
    ui.reset();
    ui.clicks = {older};
    app.ui_lifecycle_dialog(ui, p);
    draw_dialog(p);
    EXPECT_TRUE(ui.shows("Restore db from the backup of 1970-01-02 00:00 UTC (db-86400.qcow2)?"));
    EXPECT_TRUE(ui.shows("The disk image " + p.qcow2_path.string() +
                         " is replaced with the backup's content. The backup is copied beside it and checked first; "
                         "only then does the current disk go to the trash, so it is never lost if the restore fails "
                         "half-way."));
    EXPECT_TRUE(ui.shows("The backup itself stays in the backups folder."));
    EXPECT_TRUE(ui.find("Restore")->enabled);
    {
        // A failed status counts like a stopped one here. The chosen backup stays chosen through
        // this block and the next, so the status is what decides whether Restore is enabled.
        Status failed(p.name, VmStatus::failed("boom"));
        draw_dialog(p);
        EXPECT_TRUE(ui.find("Restore")->enabled) << "a failed start leaves the disk free";
        EXPECT_FALSE(ui.shows("VM must be fully stopped before restoring its disk."));
    }
    {
        Status running(p.name, VmStatus::running());
        draw_dialog(p);
        EXPECT_FALSE(ui.find("Restore")->enabled);
        EXPECT_TRUE(ui.shows("db is running — it cannot be restored now."));
    }
    draw_dialog(p);
    ui.clicks = {"Restore"};
    app.ui_lifecycle_dialog(ui, p);
    auto job = ended(jobs::JobKind::Restore, "db");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    // An entry is planted before the poll so that its removal can be seen. The size of the old
    // disk must not be kept, as the restored one may differ.
    app.disk_info_cache.emplace(p.name, machines::DiskInfo{1, 1});
    app.poll_lifecycle();
    EXPECT_FALSE(app.disk_info_cache.contains(p.name)) << "the restored disk's capacity is looked up again";
}

// A UEFI machine's store and checkpoint RAM record are named where they go or stay; a Secure Boot
// machine's clone is told it gets a TPM of its own; each backup says whether it holds a store.
TEST_F(LifecyclePages, UefiFilesAreNamedInTheConfirmations) {
    auto p = machine("efi");
    p.firmware = vm_profile::Firmware::UefiSecure;
    ASSERT_TRUE(vm_profile::save(p).ok());
    // The record's path is derived from the disk's path, so it follows the disk and not the
    // machine's name. Both files are created below because the dialog names them as things that
    // are there.
    const auto store = vm_profile::firmware_vars_path(p), ram = machines::ram_record_path(p.qcow2_path);
    qemu_img({"create", "-q", "-f", "qcow2", store.string(), "1M"});
    testing_support::write_text(ram, "{}");
    app.lifecycle = {app::LifecycleDialog::Delete, p.name};
    draw_dialog(p);
    EXPECT_TRUE(ui.shows("•  the UEFI variable store " + store.string()));
    EXPECT_TRUE(ui.shows("•  the checkpoint RAM record " + ram.string()));
    // Without the disk these two files are simply deleted; with it they go to the trash too, so
    // that a disk taken back from there can be used with the store and record that belong to it.
    app.lifecycle.delete_disk = true;
    draw_dialog(p);
    EXPECT_TRUE(ui.shows("•  the UEFI variable store " + store.string() + ", moved to the trash"));
    EXPECT_TRUE(ui.shows("•  the checkpoint RAM record " + ram.string() + ", moved to the trash"));

    // Assigning a new state replaces the whole of app.lifecycle, so the choice to delete the disk
    // does not carry over into the clone dialog.
    app.lifecycle = {app::LifecycleDialog::Clone, p.name};
    draw_dialog(p);
    EXPECT_TRUE(ui.shows("Its UEFI variable store is copied with the disk."));
    EXPECT_TRUE(ui.shows("The clone gets a fresh TPM: the TPM state of efi is not copied."));

    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    for (const char* f : {"efi-86400.qcow2", "efi-86400.vars.qcow2", "efi-172800.qcow2"})
        qemu_img({"create", "-q", "-f", "qcow2", (dir / f).string(), "1M"});
    auto listed = tasks::block_on(machines::list_backups(p.name, {}));
    ASSERT_EQ(listed.size(), 2u);
    // Index 0 is the backup of 172800, which has no store, and index 1 is that of 86400, which has
    // one. The checks below use the two to cover both wordings of the confirmation.
    EXPECT_FALSE(app::backup_row_text(listed[0]).ends_with("with UEFI variable store"));
    EXPECT_TRUE(app::backup_row_text(listed[1]).ends_with("efi-86400.qcow2   with UEFI variable store"));
    // The sentence about the variable store is the last line in both cases, so back() finds it
    // without a fixed line count, which differs with what the machine has.
    EXPECT_EQ(app::restore_confirmation(p, listed[1]).back(),
              "The backup holds a UEFI variable store (efi-86400.vars.qcow2): the UEFI variable store " + store.string() +
                  " is replaced with it the same way.");
    const auto lines = app::restore_confirmation(p, listed[0]);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "The checkpoints on the current disk go to the trash with it; the machine then has the "
                        "checkpoints the backup holds, if any."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "The TPM state " + vm_profile::tpm_state_path(p).string() +
                            " is not restored: the machine keeps its current TPM, so keys its guest sealed to the TPM "
                            "after this backup was made stay as they are now."),
              lines.end());
    EXPECT_EQ(app::restore_confirmation(p, listed[0]).back(),
              "The backup holds no UEFI variable store: only the disk is restored, and the current UEFI variable "
              "store " + store.string() + " is kept.");
}

// --- the create form's existing disk ---

TEST_F(LifecyclePages, CreateFormImportsAnExistingDiskOnceItWasRead) {
    testing_support::TempDir outside;
    auto raw = outside / "old.img";
    qemu_img({"create", "-q", "-f", "raw", raw.string(), "8M"});
    app.new_name = "imported";
    app.ui_create_form(ui);
    EXPECT_TRUE(ui.find("Use existing disk…")->enabled);
    EXPECT_FALSE(ui.shows("Reading the disk image…")) << "no existing disk chosen yet";

    // The choice is set directly in place of a file dialog. import_probe_rx is where the
    // background reading delivers its answer, and poll_lifecycle moves that answer into
    // import_probe.
    app.lifecycle.import_source = raw;
    app.lifecycle.import_probe_rx = machines::spawn_source_probe(raw);
    ui.reset();
    app.ui_create_form(ui);
    // No poll has been made yet, so the form must still say that it is reading, however quickly
    // the reading itself ended. This keeps the check free of timing.
    EXPECT_TRUE(ui.shows("Reading the disk image…"));
    EXPECT_FALSE(ui.find("Create VM")->enabled) << "the disk was not read yet";
    ASSERT_TRUE(testing_support::eventually([&] { app.poll_lifecycle(); return app.lifecycle.import_probe.has_value(); },
                                            std::chrono::seconds(20)));
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_TRUE(ui.shows("raw, 8.0 MB virtual — converted to a new qcow2 disk in " + vm_profile::vm_dir().string() +
                         " instead of a new empty one; the file itself is left as it is"));
    EXPECT_TRUE(ui.shows(raw.string()));
    ui.reset();
    ui.clicks = {"Create VM"};
    app.ui_create_form(ui);
    EXPECT_TRUE(app.creating);
    auto job = ended(jobs::JobKind::Import, "imported");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_EQ(job->description, "Import VM");
    // The form's side of the job is finished by update_state, not by the job: it selects the new
    // machine and drops the chosen source, so that a second click cannot import the same disk
    // again.
    app.update_state(std::chrono::steady_clock::now());
    EXPECT_EQ(app.selected, "imported");
    EXPECT_FALSE(app.lifecycle.import_source) << "the form still offers the imported disk";

    // A file that is no disk image keeps Create VM off and says why.
    auto text = outside / "notes.txt";
    testing_support::write_text(text, "hello");
    app.lifecycle.import_source = text;
    // This time the file is read and waited for in one step, and the answer is stored by hand, so
    // no poll is needed. The 5 bytes of hello are less than one 512-byte sector, which no raw disk
    // can be.
    app.lifecycle.import_probe = tasks::block_on(machines::probe_source(text));
    app.new_name = "second";
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.find("Create VM")->enabled);
    EXPECT_EQ(ui.find(text.string() + " is not a disk image: its 5 bytes are no whole number of 512-byte sectors")
                  ->colour,
              theme::RED);
}

// An overlay is offered only as a standalone copy: Create VM stays off until the user asks for it,
// and the job then flattens the chain. A descriptor whose extent is a pipe is refused at once, and
// Clear takes the refused disk away.
TEST_F(LifecyclePages, CreateFormOffersToFlattenAnOverlayAndRefusesAPipeExtent) {
    testing_support::TempDir outside;
    auto base = outside / "base.qcow2";
    auto top = outside / "top.qcow2";
    qemu_img({"create", "-q", "-f", "qcow2", base.string(), "8M"});
    // The backing file is named relative to the folder of the overlay, and no size is given, so
    // the overlay takes the 8 MiB of its base. The message below must show the full path that this
    // name leads to.
    qemu_img({"create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", top.string()});
    app.new_name = "flat";
    app.lifecycle.import_source = top;
    app.lifecycle.import_probe = tasks::block_on(machines::probe_source(top));
    ui.reset();
    app.ui_create_form(ui);
    const auto reason = top.string() + " is an overlay on the backing file " + base.string() +
                        " (qcow2) — QEMU would read that file as part of this disk, so it cannot be a machine's disk "
                        "as it is";
    ASSERT_TRUE(ui.find(reason));
    // Amber and not red, since this problem has a way out: the box to flatten the chain. The pipe
    // further down has none and is shown in red.
    EXPECT_EQ(ui.find(reason)->colour, theme::AMBER);
    EXPECT_FALSE(ui.find("Create VM")->enabled) << "an overlay as it is";
    ui.reset();
    ui.toggles = {"flatten into a standalone copy"};
    app.ui_create_form(ui);
    // The choice is stored in the frame of the click, but the new text and the enabled button are
    // looked for in the next one.
    EXPECT_TRUE(app.lifecycle.import_flatten);
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_TRUE(ui.shows("qcow2, 8.0 MB virtual, with 1 backing file — the whole chain is copied into a new standalone "
                         "qcow2 disk in " + vm_profile::vm_dir().string() + "; the files themselves are left as they are"));
    ASSERT_TRUE(ui.find("Create VM")->enabled);
    ui.reset();
    ui.clicks = {"Create VM"};
    app.ui_create_form(ui);
    auto job = ended(jobs::JobKind::Import, "flat");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    auto made = vm_profile::load("flat");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->qcow2_path, vm_profile::vm_dir() / "flat.qcow2");
    app.update_state(std::chrono::steady_clock::now());
    EXPECT_FALSE(app.creating);

    ::mkfifo((outside / "extent").c_str(), 0600);
    auto vmdk = outside / "piped.vmdk";
    // A descriptor is a text file that names where the data lies, here 2048 sectors of 512 bytes,
    // or 1 MiB, in the file extent beside it. That file is a pipe, and opening a pipe to read
    // normally waits until somebody writes to it, so the image has to be refused without such a
    // wait.
    testing_support::write_text(vmdk, "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\nRW 2048 FLAT "
                                      "\"extent\" 0\n");
    app.new_name = "piped";
    app.lifecycle.import_source = vmdk;
    // An answer left from the overlay would end the wait below at once and be taken for that of
    // the new file, so it is cleared before the reading starts.
    app.lifecycle.import_probe.reset();
    app.lifecycle.import_probe_rx = machines::spawn_source_probe(vmdk);
    ASSERT_TRUE(testing_support::eventually([&] { app.poll_lifecycle(); return app.lifecycle.import_probe.has_value(); },
                                            std::chrono::seconds(20)));
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(ui.shows("Reading the disk image…"));
    const auto refused = vmdk.string() + " is a vmdk image whose extent \"extent\" is a pipe (FIFO), not a regular file "
                                         "— the image is refused";
    ASSERT_TRUE(ui.find(refused));
    EXPECT_EQ(ui.find(refused)->colour, theme::RED);
    EXPECT_FALSE(ui.find("Create VM")->enabled);
    ui.reset();
    ui.clicks = {"Clear"};
    app.ui_create_form(ui);
    ui.reset();
    app.ui_create_form(ui);
    EXPECT_FALSE(app.lifecycle.import_source);
    EXPECT_FALSE(ui.find(refused));
    // The name piped is still in the form and is valid. With the refused disk gone, the form is
    // back to making a new empty disk, so nothing holds Create VM back.
    EXPECT_TRUE(ui.find("Create VM")->enabled);
}

}  // namespace
