/*
 * Starts a machine's QEMU. spawn_qemu first has prepare run the checks, claim the disk and clear
 * what an earlier run left, then starts a software TPM where one applies, writes a fresh SPICE
 * ticket to a short-lived private file and spawns the process with its errors going to a log. The
 * ticket, the TPM handle and the accelerator are kept in the state shared_for holds under the
 * machine's name. A failure at any step returns an error and no child.
 */
#include "machines/launch.hpp"

#include <system_error>

#include "common/text.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "machines/acceleration.hpp"
#include "machines/firmware.hpp"
#include "machines/gl_probe.hpp"
#include "machines/image_examination.hpp"
#include "machines/ports.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "machines/ticket.hpp"
#include "machines/tpm.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace machines {
namespace {

using common::err;
using common::fill;
using std::filesystem::path;

// Counted from just after the secret is written, not from QEMU's start, so QEMU has to have read
// the file within this time.
constexpr auto SECRET_LIFETIME = std::chrono::seconds(10);

// Does not follow symbolic links: a dangling link counts as present here, and for a disk the
// examination that follows decides what it leads to.
bool entry_exists(const path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Creating the folder is not enough: the lock-down result inside `made` is checked too, since both
// the QMP socket and the SPICE secret live here.
common::Result<void> ensure_runtime_dir() {
    auto dir = vm_profile::qmp_runtime_dir();
    auto made = platform::create_private_dir(dir);
    if (!made) return err(fill("could not create QMP runtime directory {}: {}", common::path_text(dir), made.error()));
    auto locked = *made;
    if (locked.kind == platform::LockDown::Kind::CouldNotRun)
        return err(fill("could not run icacls on QMP directory: {}", locked.message));
    if (locked.kind == platform::LockDown::Kind::Refused)
        return err(fill("could not lock down QMP socket directory {} -- refusing to start QEMU with an unprotected "
                        "monitor socket. icacls said: {}",
                        common::path_text(dir), locked.message));
    return common::success();
}

// Polls every 100 ms for at most 15 seconds. A verdict still pending at the deadline counts as
// unusable, so a probe that hangs cannot hold up a start forever.
tasks::Task<bool> gl_support_settled() {
    ensure_gl_probe_started();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto verdict = gl_support();
    while (verdict.kind == GlSupport::Kind::Pending && std::chrono::steady_clock::now() < deadline) {
        co_await tasks::sleep_for(std::chrono::milliseconds(100));
        verdict = gl_support();
    }
    co_return verdict.kind == GlSupport::Kind::Usable;
}

// Takes the path by value because it runs detached and outlives spawn_qemu's own variables.
tasks::Task<void> delete_later(path file) {
    co_await tasks::sleep_for(SECRET_LIFETIME);
    platform::remove_file_quietly(file);
}

platform::Command qemu_command(const vm_profile::VmProfile& p, const std::string& accel, const QemuLaunchFiles& files,
                               const path& log) {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::QemuSystem);
    cmd.args = qemu_args(p, accel, files);
    // PATH is replaced only for a machine with 3D acceleration, and only when an ANGLE folder was
    // found; other machines keep the inherited one.
    if (p.gpu_accel)
        if (auto angle = angle_runtime_dir()) cmd.env_set.emplace_back("PATH", angle_path_value(*angle));
    cmd.in = platform::Stdio::inherit();
    cmd.out = platform::Stdio::null();
    cmd.err = platform::Stdio::to_file(log);
    // Ties the process to its handle, so whoever receives the Child from spawn_qemu must keep it
    // as long as the machine should run.
    cmd.kill_on_drop = true;
    return cmd;
}

// The stored machines, with this one as the launch was given it: it need not be stored, or not as
// it is now.
std::vector<vm_profile::VmProfile> machines_with(const vm_profile::VmProfile& p) {
    auto all = vm_profile::list();
    // Left in, the stored version would stand beside `p` as a second machine of the same name,
    // perhaps with outdated disk or ports.
    std::erase_if(all, [&](const vm_profile::VmProfile& q) { return q.name == p.name; });
    all.push_back(p);
    return all;
}

tasks::Task<std::optional<std::string>> start_refusal_later(vm_profile::VmProfile p, std::vector<vm_profile::VmProfile> all) {
    auto work = [p = std::move(p), all = std::move(all)] { return start_refusal(p, all); };
    auto task = tasks::run_blocking(std::move(work));
    auto done = co_await std::move(task);
    // An examination that could not run counts as a refusal, so a start never goes ahead with an
    // unexamined disk.
    if (!done) co_return fill("could not examine the disk image: {}", done.error());
    co_return std::move(*done);
}

// Handed from prepare to spawn_qemu, where it stays in the coroutine's frame, so the claim is
// still held when the process is spawned.
struct Prepared {
    path socket;
    std::optional<FirmwareFiles> firmware;
    DiskClaim claim;  // held until QEMU runs
};

// Everything up to the point where a password exists; no file is written before the checks pass.
tasks::Task<common::Result<Prepared>> prepare(vm_profile::VmProfile p) {
    // Comes first because the name goes into the socket, secret and log paths used further on.
    if (auto why = unsafe_name_reason(p.name)) co_return err(*why);
    auto qemu = tools::path(tools::Tool::QemuSystem);
    if (!entry_exists(qemu))
        co_return err(fill("{} not found at {}", tools::file_name(tools::Tool::QemuSystem), common::path_text(qemu)));
    if (!entry_exists(p.qcow2_path)) co_return err(fill("disk image not found at {}", common::path_text(p.qcow2_path)));
    if (auto bad = vm_profile::unusable_values(p); !bad.empty())
        co_return err(fill("{} cannot start: {}.", p.name, common::join(bad, "; ")));
    if (auto refused = acceleration_refusal(p, host_hypervisor())) co_return err(*refused);
    // QEMU is never given an image that would make it open a file nobody chose for it.
    auto refusing = start_refusal_later(p, machines_with(p));
    if (auto why = co_await std::move(refusing)) co_return err(fill("{} cannot start: {}", p.name, *why));
    auto firmware_task = firmware_for_launch(p);
    auto firmware = co_await std::move(firmware_task);
    if (!firmware) co_return std::move(firmware).take_error();
    // Another machine on the same disk keeps it, and its QEMU, until it is shut down.
    auto machines = machines_with(p);
    // Claimed before any left-over process is cleared, so a machine refused the disk stops here
    // without having touched a QEMU or a socket.
    auto claim = claim_disk(p, machines);
    if (!claim) co_return std::move(claim).take_error();
    if (auto dir = ensure_runtime_dir(); !dir) co_return std::move(dir).take_error();
    auto socket = vm_profile::qmp_socket_path(p.name);
    if (!socket) co_return std::move(socket).take_error();
    auto clearing = kill_stale_orphan(p, machines);
    (void)co_await std::move(clearing);
    // Checked once this machine's own left-over QEMU is gone, which would hold the same ports.
    if (auto taken = port_conflict(p, machines)) co_return err(*taken);
    // The old socket file goes only after the QEMU that may have been listening on it has been
    // dealt with.
    platform::remove_file_quietly(*socket);
    // Left until last because it can wait up to 15 seconds; machines without 3D acceleration skip
    // it through the short circuit.
    if (p.gpu_accel && !co_await gl_support_settled())
        co_return err(
            "3D acceleration is on for this VM, but it is not usable on this host — see the Startup section. Turn it "
            "off to start this VM.");
    co_return Prepared{*socket, std::move(firmware->files), std::move(*claim)};
}

}  // namespace

// The password is never part of a message: only the file's path is.
common::Result<void> write_spice_secret(const path& file, const std::string& ticket) {
    if (auto written = platform::write_private_file(file, ticket); !written)
        return err(fill("could not write SPICE secret file: {}", written.error()));
    // The file already holds the ticket at this point, so if its permissions cannot be locked down
    // it is removed before the error is returned.
    auto locked = platform::lock_down_file(file);
    if (locked.ok()) return common::success();
    platform::remove_file_quietly(file);
    if (locked.kind == platform::LockDown::Kind::CouldNotRun)
        return err(fill("could not run icacls on SPICE secret file: {}", locked.message));
    return err(fill("could not lock down SPICE secret file {} -- refusing to start QEMU with an unprotected ticket "
                    "file. icacls said: {}",
                    common::path_text(file), locked.message));
}

// One file for each machine name, so two machines starting together do not overwrite each other's
// ticket.
path spice_secret_path(const std::string& name) {
    return vm_profile::qmp_runtime_dir() / common::path_from_utf8(fill("vandry-spice-secret-{}.txt", name));
}

tasks::Task<common::Result<platform::Child>> spawn_qemu(vm_profile::VmProfile p) {
    auto prepared = co_await prepare(p);
    if (!prepared) co_return std::move(prepared).take_error();
    const path& socket = prepared->socket;
    // The TPM socket stays empty unless the block below starts one, and QEMU's arguments are built
    // from whatever is set by then.
    QemuLaunchFiles files{spice_secret_path(p.name), socket, prepared->firmware, std::nullopt};
    std::optional<platform::Child> tpm;
    // Without an available software TPM a Secure Boot machine still starts, just with none
    // attached; one that is available but fails to start ends the launch.
    if (p.firmware == vm_profile::Firmware::UefiSecure && software_tpm_available()) {
        auto starting = start_software_tpm(p);
        auto started = co_await std::move(starting);
        if (!started) co_return std::move(started).take_error();
        tpm = std::move(*started);
        files.tpm = *tpm_socket_path(p.name);
    }

    auto ticket = mint_spice_ticket();
    // Each launch gets a new ticket, recorded before QEMU exists, so the shared value already
    // matches what this QEMU will be given.
    shared_for(p.name).spice_ticket.set(ticket);
    const auto& secret = files.secret;
    if (auto written = write_spice_secret(secret, ticket); !written) co_return std::move(written).take_error();
    // Scheduled right after the write, ahead of the steps that can still fail, so the secret is
    // deleted even when QEMU never starts.
    tasks::spawn(delete_later(secret));

    auto log = vm_profile::qemu_stderr_log_path(p.name);
    // Made beforehand as a private file, so QEMU's error output does not land in one created with
    // default permissions.
    if (auto created = platform::write_private_file(log, ""); !created)
        co_return err(fill("could not create {}: {}", common::path_text(log), created.error()));
    // Worked out once and used twice: the value QEMU is started with is the one recorded as the
    // machine's accelerator, and only after the start succeeded.
    const auto accel = accel_argument(p, host_hypervisor());
    auto child = platform::spawn(qemu_command(p, accel, files, log));
    if (!child)
        co_return err(fill("could not start {}: {}", tools::file_name(tools::Tool::QemuSystem), child.error()));
    // Kept beside QEMU's own handle; swtpm ends by itself when QEMU lets go of it.
    if (tpm) shared_for(p.name).tpm.set(std::move(tpm));
    shared_for(p.name).accelerator.set(accel);
    co_return std::move(*child);
}

}  // namespace machines
