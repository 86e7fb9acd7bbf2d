// UEFI machines on real QEMU with Debian's OVMF under TCG: the firmware boots, every checkpoint
// and the backup carry the machine's variable store, a Secure Boot machine gets its software TPM,
// and a stopped machine changes firmware.
#include <gtest/gtest.h>

#include <cstdlib>

#include <thread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "machine_support.hpp"
#include "platform/process_table.hpp"
#include "support/support.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "machines/backup.hpp"
#include "machines/checkpoints.hpp"
#include "machines/console.hpp"
#include "machines/clone.hpp"
#include "machines/create_vm.hpp"
#include "machines/delete_machine.hpp"
#include "machines/disk_tool.hpp"
#include "machines/firmware.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "machines/restore.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"
#include "vm_qmp/with_conn.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using testing_support::eventually;
using tasks::block_on;
using vm_profile::Firmware;
namespace fs = std::filesystem;

// The exit status is checked with EXPECT, not ASSERT, because the helper returns a value. A
// failing tool marks the test as failed and the caller goes on with whatever was printed, or with
// an empty string if the program could not be run.
std::string run_tool(const std::string& program, std::vector<std::string> args) {
    auto out = platform::run_capture({.program = program, .args = std::move(args)});
    EXPECT_TRUE(out.ok() && out->status.success()) << program << ": " << (out ? out->err : out.error());
    return out ? out->out : std::string{};
}

// The checkpoint names the image itself lists, running QEMU or not.
std::vector<std::string> names_in(const fs::path& image) {
    // -U lets qemu-img open an image that a running QEMU holds locked. Without it the listing
    // would work only on a stopped machine.
    auto doc = nlohmann::json::parse(run_tool("/usr/bin/qemu-img", {"info", "-U", "--output=json", image.string()}));
    std::vector<std::string> out;
    // qemu-img leaves the "snapshots" key out for an image that has none, so the default array
    // turns that case into an empty list. The names keep the order of the image's own table.
    for (const auto& s : doc.value("snapshots", nlohmann::json::array())) out.push_back(s.at("name"));
    return out;
}

// No -f is given, so qemu-img probes the content. The answer is the format the file really has,
// whatever its name ends in.
std::string format_of(const fs::path& image) {
    auto doc = nlohmann::json::parse(run_tool("/usr/bin/qemu-img", {"info", "-U", "--output=json", image.string()}));
    return doc.at("format");
}

// Asks qemu-io to compare each of the first 4096 bytes with the pattern, read-only and without
// taking the image's lock. False means a mismatch or a read that did not work, so a test expecting
// false should first have seen the pattern read back as true.
bool reads_pattern(const fs::path& image, const std::string& pattern) {
    auto out = platform::run_capture({.program = "/usr/bin/qemu-io",
                                      .args = {"-r", "-U", "-f", "qcow2", "-c", "read -P " + pattern + " 0 4k",
                                               image.string()}});
    // The output is searched as well as the status, so a reported mismatch counts as false
    // whatever exit code comes with it.
    return out && out->status.success() && out->out.find("Pattern verification failed") == std::string::npos;
}

// All four files are required, the plain pair and the Secure Boot pair, so one missing file skips
// every test of the fixture, including those that need only the other pair.
bool firmware_installed() {
    for (auto t : {tools::Tool::FirmwareCode, tools::Tool::FirmwareVars, tools::Tool::SecureFirmwareCode,
                   tools::Tool::SecureFirmwareVars})
        if (!fs::exists(tools::path(t))) return false;
    return true;
}

// Each test gets its own home directory and a QEMU wrapper that logs the guest's serial line
// there. start_to_firmware() watches that log to learn how far the guest has come, and end_qemu()
// brings the machine back to a stopped state so that tools can open its images. TearDown runs
// before the members are destroyed, so the processes are let go while their files still exist.
class Uefi : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_runtime();
        if (!firmware_installed()) GTEST_SKIP() << "OVMF is not installed (Debian package ovmf)";
        serial_ = home_.home() / "serial.log";
        // OVMF reaches its boot manager in seconds under TCG, and never under the nested KVM here.
        auto wrapper = home_.home() / "qemu-uefi";
        // The loop copies the arguments one by one and replaces only an accelerator that is not
        // TCG: "-accel kvm -m 256" becomes "-accel tcg -m 256", while "-accel tcg,thread=multi"
        // passes unchanged. The array keeps arguments with spaces whole, and it needs bash. exec
        // makes QEMU take over the script's process, so the pid the program holds is QEMU's own.
        testing_support::write_text(wrapper, "#!/bin/bash\na=()\nwhile [ $# -gt 0 ]; do\n"
                                             "  if [ \"$1\" = -accel ] && [[ \"$2\" != tcg* ]]; then a+=(-accel tcg); shift 2; continue; fi\n"
                                             "  a+=(\"$1\"); shift\ndone\n"
                                             "exec /usr/bin/qemu-system-x86_64 \"${a[@]}\" -serial 'file:" +
                                                 serial_.string() + "'\n");
        // A freshly written text file is not executable, and the program has to launch this one
        // directly.
        fs::permissions(wrapper, fs::perms::owner_all);
        tools::set_override(tools::Tool::QemuSystem, wrapper);
    }
    void TearDown() override {
        // The override and the machine records live outside the fixture, so whatever stays set
        // here would reach the next test in the same process.
        tools::set_override(tools::Tool::QemuSystem, std::nullopt);
        for (auto* vm : machines::all_records()) {
            vm->child.set(std::nullopt);
            vm->tpm.set(std::nullopt);
        }
    }

    vm_profile::VmProfile profile(const std::string& name, Firmware f) {
        auto p = machine_testing::make_profile(name, home_.home() / "Vandry" / (name + ".qcow2"));
        // make_profile() gives 64 MiB, as the refusal texts in the revert tests show. UEFI
        // machines get 256 here.
        p.ram_mb = 256;
        p.firmware = f;
        p.acceleration = vm_profile::Acceleration::Software;
        // Saved as well as returned, because the tests and the calls they make look profiles up by
        // name.
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }

    // Started by the program, and up to OVMF's boot manager on the serial line.
    void start_to_firmware(const vm_profile::VmProfile& p) {
        machines::start(p);
        // A finished start job says only that QEMU was launched. The firmware still has to
        // initialise, so the serial log is waited for separately, with a time limit of its own.
        auto job = finished_job(p.name, "Start VM", 60s);
        ASSERT_TRUE(job);
        ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
        ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial_).find("BdsDxe") != std::string::npos; },
                               60s))
            << "OVMF printed nothing: " << testing_support::read_text(serial_);
    }

    // QEMU ends; the machine is stopped, its images closed.
    void end_qemu(const std::string& name) {
        auto& vm = machines::shared_for(name);
        {
            // The inner braces give up the guard on the child before child.set() below goes to the
            // same guarded value.
            auto child = vm.child.lock();
            ASSERT_TRUE(child->has_value());
            ASSERT_TRUE((*child)->terminate().ok());
            // Once wait() returns, the process is gone and its image locks with it, so qemu-io and
            // qemu-img can write to the files straight afterwards.
            ASSERT_TRUE((*child)->wait().ok());
        }
        vm.child.set(std::nullopt);
        // The status decides what later calls do: snapshot_create() then takes a disk-only
        // checkpoint, and change_firmware() no longer refuses.
        machines::set_status(vm, machines::VmStatus::stopped());
    }

    testing_support::TempHome home_;
    fs::path serial_;
};

// A UEFI screen after a live revert: SPICE would hold nothing of it (the viewer black, before and
// after reconnecting) while QEMU's screendump shows it; the console shows what QEMU shows.
TEST_F(Uefi, AnOpenConsoleShowsTheUefiScreenAfterALiveRevert) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    auto p = profile("efi-screen", Firmware::Uefi);
    start_to_firmware(p);
    // OVMF's boot manager finds nothing to boot (it says so on the serial line) and settles in its
    // shell, past the startup.nsh countdown, a few seconds later.
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial_).find("failed to load") != std::string::npos; },
                           90s))
        << testing_support::read_text(serial_);
    // The checkpoint has to catch a still screen. A shell that waits for input redraws nothing, so
    // what the viewer shows after the revert is what QEMU sent it, not fresh output of the guest.
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(block_on(machines::snapshot_create(p, "warm")).ok());
    auto list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok() && list->size() == 1u);
    auto opened = block_on(machines::open_or_reopen_viewer(p));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Noted before the revert, so the comparison below looks at the window that was open during it
    // and not at one opened later.
    const auto viewer = machines::shared_for(p.name).viewer.lock()->value().id();
    std::this_thread::sleep_for(2s);
    auto loaded = block_on(machines::snapshot_revert(p, list->front()));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), "Reverted to checkpoint 'warm'");
    std::this_thread::sleep_for(2s);
    auto compared = machine_testing::viewer_against_screendump(p.name, viewer, "revert-uefi");
    ASSERT_TRUE(compared) << "the screendump or the viewer's window could not be read";
    const auto& [qemu, seen] = *compared;
    // Guards the next check: with an empty QEMU screen, 60 percent of nothing would be met by
    // almost any picture. With a total of 0.02, for example, the viewer has to reach more than
    // 0.012.
    ASSERT_GT(qemu.total, 0.005) << "the shell is on QEMU's screen";
    EXPECT_GT(seen.total, qemu.total * 0.6) << "the viewer shows the screen QEMU has";
    // TearDown lets go of the child and the TPM but not of the viewer, so the test closes it
    // itself.
    machines::shared_for(p.name).viewer.set(std::nullopt);
    end_qemu(p.name);
}

// Live and disk-only checkpoints are taken, reverted and deleted on the store as on the disk, and
// the backup takes the store along.
TEST_F(Uefi, CheckpointsAndBackupCarryTheVariableStore) {
    auto p = profile("efi", Firmware::Uefi);
    const auto vars = vm_profile::firmware_vars_path(p);
    start_to_firmware(p);
    // profile() only saves the settings, so the store found here was made by the start.
    EXPECT_EQ(format_of(vars), "qcow2") << "made at the first start, as qcow2";

    auto live = block_on(machines::snapshot_create(p, "warm"));
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_TRUE(live.value().starts_with("Live checkpoint 'warm' created — includes ")) << live.value();
    EXPECT_EQ(names_in(vars), std::vector<std::string>{"warm"});
    auto list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok() && list->size() == 1u);
    auto loaded = block_on(machines::snapshot_revert(p, list->front()));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), "Reverted to checkpoint 'warm'");
    // From here on the same snapshot_create() and snapshot_revert() calls work on closed images,
    // with no QEMU to ask.
    end_qemu(p.name);

    auto cold = block_on(machines::snapshot_create(p, "cold"));
    ASSERT_TRUE(cold.ok()) << cold.error();
    EXPECT_EQ(cold.value(), "Checkpoint 'cold' created (disk only)");
    EXPECT_EQ(names_in(vars), (std::vector<std::string>{"warm", "cold"}));
    // Whatever the firmware writes into its variables after the checkpoint goes with a revert.
    run_tool("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0x5a 0 4k", vars.string()});
    // Proves that the write arrived. Without this, the expected mismatch after the revert could
    // also come from a write that never happened.
    ASSERT_TRUE(reads_pattern(vars, "0x5a"));
    list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok() && list->size() == 2u);
    // Both checkpoints are older than the 0x5a bytes, so a store that is reverted along with the
    // disk cannot hold them any more.
    auto reverted = block_on(machines::snapshot_revert(p, (*list)[1]));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_FALSE(reads_pattern(vars, "0x5a")) << "the store was not reverted with the disk";
    auto deleted = block_on(machines::snapshot_delete(p, "cold"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(names_in(vars), std::vector<std::string>{"warm"});

    auto backed = block_on(machines::backup_disk(p));
    ASSERT_TRUE(backed.ok()) << backed.error();
    // For a stopped machine nothing follows the path in the message, so the rest of the text after
    // the prefix is the path.
    const fs::path copy = backed.value().substr(std::string("Backed up to ").size());
    const auto copied_vars = vm_profile::vars_beside(copy);
    EXPECT_EQ(copied_vars.filename(), copy.stem().string() + ".vars.qcow2");
    ASSERT_TRUE(fs::exists(copied_vars));
    // "cold" was deleted before the backup, so only "warm" is expected. Finding it shows that the
    // copy keeps the checkpoints inside the store and not just its current content.
    EXPECT_EQ(names_in(copied_vars), std::vector<std::string>{"warm"});
}

// The directory has to exist, since directory_iterator throws otherwise. The trash is therefore
// listed only after the first deletion has filled it.
std::set<std::string> names_in_dir(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The store goes along the disk's whole life: copied to a clone that then boots on it, restored
// from a backup's store, trashed with the disk and kept with it.
TEST_F(Uefi, RestoreCloneAndDeleteCarryTheVariableStore) {
    testing_support::TempDir data_home;
    // The trash is found below XDG_DATA_HOME, so this keeps the deleted disks out of the real
    // trash of whoever runs the tests. The guard is declared after the directory and so is
    // destroyed before it.
    testing_support::EnvGuard xdg_data{"XDG_DATA_HOME", data_home.path().string()};
    const auto trash = data_home.path() / "Trash" / "files";
    auto p = profile("src", Firmware::Uefi);
    const auto vars = vm_profile::firmware_vars_path(p);
    // "src" is never started in this test, so no start makes its store and it has to be made here.
    ASSERT_TRUE(block_on(machines::make_vars_store(p, false)).ok());
    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    auto cloned = block_on(machines::clone_machine(p, "copy", {}, nullptr, std::move(tx)));
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    auto copy = vm_profile::load("copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->firmware, Firmware::Uefi);
    const auto copy_vars = vm_profile::firmware_vars_path(*copy);
    // The exit status is the check: qemu-img compare returns non-zero when the contents differ,
    // and run_tool() reports that. It has to come before the clone's start, because the firmware
    // may write to its variables as it boots.
    run_tool("/usr/bin/qemu-img", {"compare", "-q", vars.string(), copy_vars.string()});
    start_to_firmware(*copy);
    // Backed up while it runs: the store comes through its pflash drive, a clean image beside the disk's copy.
    auto live = block_on(machines::backup_disk(*copy));
    ASSERT_TRUE(live.ok()) << live.error();
    // Here more text follows the path, so its length is needed. 13 is the length of "Backed up to
    // ": with the path "/b/c.qcow2" the dash is found at 23, and 23 - 13 gives the path's 10
    // characters.
    const fs::path live_copy = live.value().substr(std::string("Backed up to ").size(), live.value().find(" — ") - 13);
    EXPECT_TRUE(live.value().ends_with("; its UEFI variable store was copied beside it as " +
                                       vm_profile::vars_beside(live_copy).filename().string()))
        << live.value();
    // qemu-img check ends with a non-zero status on corruption or leaked clusters, which
    // run_tool() turns into a failure.
    run_tool("/usr/bin/qemu-img", {"check", "-q", "-f", "qcow2", vm_profile::vars_beside(live_copy).string()});
    end_qemu(copy->name);

    // 0x5a marks the state that goes into the backup, and 0x33, written after it, the state that
    // the restore has to replace. Were the two the same, a restore that left the store alone would
    // pass too.
    run_tool("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0x5a 0 4k", vars.string()});

    auto backed = block_on(machines::backup_disk(p));
    ASSERT_TRUE(backed.ok()) << backed.error();
    const fs::path backup = backed.value().substr(std::string("Backed up to ").size());
    run_tool("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0x33 0 4k", vars.string()});
    auto listed = block_on(machines::list_backups(p.name, {"copy"}));
    // Two backups have been made by now, one of "copy" and one of "src". Only the second belongs
    // in this list.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().store, vm_profile::vars_beside(backup));
    auto restored = block_on(machines::restore_backup(p, backup, {}, nullptr));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_NE(restored.value().find("; Restored " + vars.string() + " from " + vm_profile::vars_beside(backup).filename().string() +
                                    "; the previous disk is in the trash"),
              std::string::npos)
        << restored.value();
    EXPECT_TRUE(reads_pattern(vars, "0x5a")) << "the store was not restored";
    // A backup without a store restores the disk alone.
    fs::remove(vm_profile::vars_beside(backup));
    restored = block_on(machines::restore_backup(p, backup, {}, nullptr));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_TRUE(restored.value().ends_with("; the backup holds no UEFI variable store, so the current one was kept"))
        << restored.value();
    // These bytes come from the first restore. The second one found no store in the backup and
    // left them in place.
    EXPECT_TRUE(reads_pattern(vars, "0x5a"));

    const auto ram_record = machines::ram_record_path(copy->qcow2_path);
    // No checkpoint of the clone was taken here, so the record is written by hand to be sure the
    // deletion has such a file to move.
    testing_support::write_text(ram_record, "{\"checkpoints\": []}");
    // The summary is worked out before anything is deleted. The checks after delete_machine() then
    // show that the files go where the text said.
    auto summary = machines::delete_summary(*copy, true, "1 MB", 0);
    EXPECT_NE(std::find(summary.removed.begin(), summary.removed.end(),
                        "the UEFI variable store " + copy_vars.string() + ", moved to the trash"),
              summary.removed.end())
        << testing::PrintToString(summary.removed);
    auto gone = block_on(machines::delete_machine(*copy, true, {}));
    ASSERT_TRUE(gone.ok()) << gone.error();
    for (const auto* name : {"copy.qcow2", "copy.vars.qcow2", "copy.qcow2.checkpoint-ram.json"})
        EXPECT_TRUE(fs::exists(trash / name)) << name;
    EXPECT_FALSE(fs::exists(copy_vars) || fs::exists(ram_record));
    const auto trashed = names_in_dir(trash).size();

    summary = machines::delete_summary(p, false, "1 MB", 1);
    EXPECT_NE(std::find(summary.kept.begin(), summary.kept.end(), "the UEFI variable store " + vars.string()),
              summary.kept.end());
    auto kept = block_on(machines::delete_machine(p, false, {}));
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_TRUE(fs::exists(vars) && fs::exists(p.qcow2_path));
    // An unchanged count shows that nothing of "src" was trashed when its disk was to be kept.
    EXPECT_EQ(names_in_dir(trash).size(), trashed);
}

// A Secure Boot machine runs with its own swtpm, whose state QEMU's live checkpoint holds too, and
// the swtpm ends with QEMU.
TEST_F(Uefi, SecureBootMachineHasItsTpmBesideQemu) {
    if (!fs::exists(tools::path(tools::Tool::Swtpm))) GTEST_SKIP() << "swtpm is not installed";
    auto p = profile("sb", Firmware::UefiSecure);
    start_to_firmware(p);
    const auto state = vm_profile::tpm_state_path(p);
    // Every call scans the process table afresh. Matching the state directory in the arguments
    // picks out this machine's swtpm, so one that serves another machine is not counted.
    auto tpms = [&] {
        std::vector<platform::Pid> out;
        for (const auto& proc : platform::processes_of(tools::path(tools::Tool::Swtpm)))
            for (const auto& a : proc.args)
                if (a == "dir=" + state.string() + ",mode=0600") out.push_back(proc.pid);
        return out;
    };
    ASSERT_EQ(tpms().size(), 1u);
    auto socket = vm_profile::qmp_socket_path(p.name);
    // The monitor names both ends: tpm-tis is the device the guest sees, and emulator is the
    // backend that talks to an external swtpm.
    auto info = block_on(vm_qmp::with_conn(*socket, [](vm_qmp::QmpConn& c) { return c.human_monitor("info tpm"); }));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_NE(info->find("tpm-tis"), std::string::npos) << *info;
    EXPECT_NE(info->find("emulator"), std::string::npos) << *info;

    auto live = block_on(machines::snapshot_create(p, "sealed"));
    ASSERT_TRUE(live.ok()) << live.error();
    auto list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok() && list->size() == 1u);
    auto loaded = block_on(machines::snapshot_revert(p, list->front()));
    ASSERT_TRUE(loaded.ok()) << loaded.error();

    // The pid has to be read while QEMU still runs, because a scan made afterwards should find no
    // such process.
    auto tpm_pid = tpms().front();
    end_qemu(p.name);
    // end_qemu() drops only the QEMU child and leaves the record's TPM alone, so the swtpm has to
    // end by itself once QEMU is gone.
    EXPECT_TRUE(eventually([&] { return !machine_testing::process_alive(tpm_pid); }, 5s));
    // The TPM's permanent state stays on disk after its process ends, ready for the next start.
    EXPECT_TRUE(fs::exists(state / "tpm2-00.permall"));
}

// Without the firmware the machine does not start, and says what is missing and where it comes from.
TEST_F(Uefi, MissingFirmwareIsAClearRefusal) {
    auto p = profile("nofw", Firmware::Uefi);
    // SetUp has found the real firmware, so its absence is staged with a path in the temporary
    // home where no file exists.
    tools::set_override(tools::Tool::FirmwareCode, home_.home() / "OVMF_CODE.fd");
    machines::start(p);
    auto job = finished_job(p.name, "Start VM", 30s);
    // Cleared only after the job has finished, since the start needs the false path, and before
    // the first ASSERT, which could leave the test early. TearDown resets only the QEMU override.
    tools::set_override(tools::Tool::FirmwareCode, std::nullopt);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Failed);
    EXPECT_EQ(job->result, "UEFI firmware not found at " + (home_.home() / "OVMF_CODE.fd").string() +
                               " — get it from " + tools::download_page(tools::Tool::FirmwareCode));
    EXPECT_TRUE(machine_testing::qemus_running(p.qcow2_path).empty());
    // The refusal comes before the store is made, so a failed start leaves no new file beside the
    // disk.
    EXPECT_FALSE(fs::exists(vm_profile::firmware_vars_path(p)));
}

// A new UEFI machine comes with its store; a stopped machine moves between the firmwares, keeping
// its store when it goes to BIOS and back, starting afresh between UEFI and Secure Boot.
TEST_F(Uefi, CreatingAndSwitchingFirmware) {
    vm_profile::NewVmParams params;
    params.name = "fresh";
    params.disk_gb = 1;
    params.firmware = Firmware::Uefi;
    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    auto created = block_on(machines::create_vm(params, std::move(tx)));
    ASSERT_TRUE(created.ok()) << created.error();
    auto p = vm_profile::load("fresh");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->firmware, Firmware::Uefi);
    const auto vars = vm_profile::firmware_vars_path(*p);
    EXPECT_EQ(format_of(vars), "qcow2");

    // The checkpoint serves as a mark on this very file. A store built again from the template
    // would not have it, so its name tells a kept store from a new one.
    run_tool("/usr/bin/qemu-img", {"snapshot", "-c", "mine", vars.string()});
    // The profile is loaded again for each step, because the previous change was saved on disk and
    // an older copy would still name the former firmware.
    auto to = [&](Firmware f) {
        auto changed = block_on(machines::change_firmware(*vm_profile::load("fresh"), f));
        EXPECT_TRUE(changed.ok()) << changed.error();
        EXPECT_EQ(vm_profile::load("fresh")->firmware, f);
    };
    to(Firmware::Bios);
    EXPECT_EQ(names_in(vars), std::vector<std::string>{"mine"}) << "kept while the machine is BIOS";
    to(Firmware::Uefi);
    EXPECT_EQ(names_in(vars), std::vector<std::string>{"mine"}) << "found again on the way back";
    to(Firmware::UefiSecure);
    EXPECT_TRUE(names_in(vars).empty()) << "the Secure Boot template replaces the plain one";
    EXPECT_EQ(format_of(vars), "qcow2");

    // No QEMU runs here. Setting the recorded status is enough, as the refusal goes by that.
    machines::set_status(machines::shared_for("fresh"), machines::VmStatus::running());
    auto refused = block_on(machines::change_firmware(*vm_profile::load("fresh"), Firmware::Bios));
    // Put back before the assertions, so a failing one cannot leave a machine recorded as running
    // that does not exist.
    machines::set_status(machines::shared_for("fresh"), machines::VmStatus::stopped());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Stop the VM before changing its firmware");
    EXPECT_EQ(vm_profile::load("fresh")->firmware, Firmware::UefiSecure);
}

}  // namespace
