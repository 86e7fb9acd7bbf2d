/*
 * Deletes a machine as a job: the request takes a snapshot of the job list, a blocking worker does
 * the file work, and the outcome text says what went and what stayed. The worker runs its refusal
 * checks before it changes anything, then works in a fixed order: disk, side files, runtime files,
 * profile. The profile goes last, so a refused disk leaves the machine still defined. The
 * confirmation text is built from the same side-file list the worker uses, so both follow the same
 * rule about what exists.
 */
#include "machines/delete_machine.hpp"

#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "machines/checkpoints.hpp"
#include "machines/launch.hpp"
#include "machines/lifecycle.hpp"
#include "machines/qemu_args.hpp"
#include "platform/file_lock.hpp"
#include "platform/secure_files.hpp"
#include "platform/trash.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/disks.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

namespace fs = std::filesystem;

// The folder with every link resolved, or none when it cannot be resolved.
std::optional<fs::path> resolved(const fs::path& dir) {
    // Resolving needs the folder to exist, so a missing one gives none, which the disk check
    // treats as lying outside the machines folder.
    std::error_code ec;
    auto out = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    return out;
}

// Compares path text alone, component by component, so both paths must have their links resolved
// first. From /vms, /vms/a/d.img gives "a/d.img" and passes; /vmsold/d.img gives "../vmsold/d.img"
// and fails, as does /vms itself, which gives ".".
bool inside(const fs::path& folder, const fs::path& p) {
    auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The side files that exist, each as the text naming it and its path: a file or folder of its own
// kind only, never a link, so nothing else can be reached through them.
std::vector<std::pair<std::string, fs::path>> present_side_files(const vm_profile::VmProfile& p) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (auto& f : disk_side_files(p)) {
        std::error_code ec;
        const auto type = fs::symlink_status(f.second, ec).type();
        if (!ec && (type == fs::file_type::regular || type == fs::file_type::directory)) out.push_back(std::move(f));
    }
    return out;
}

// Runs on the blocking worker. Each return up to the disk's move to the trash leaves the files as
// they were, which is what "nothing was deleted" in those messages relies on; a new check that can
// refuse belongs before that move.
common::Outcome delete_now(const vm_profile::VmProfile& p, bool with_disk, const std::vector<jobs::Job>& before) {
    if (auto why = unsafe_name_reason(p.name)) return common::err(*why);
    if (auto busy = machine_busy_reason(p.name, before))
        return common::err(common::fill("{} — nothing was deleted", *busy));
    const auto profile_file = vm_profile::profile_path(p.name);
    // The profile is read again because it may have changed or gone since the caller's copy was
    // made; a file holding another machine's name is refused too.
    auto stored = vm_profile::load(p.name);
    if (!stored || stored->name != p.name)
        return common::err(common::fill("{} does not hold the profile of {} — nothing was deleted",
                                        common::path_text(profile_file), p.name));
    if (with_disk) {
        // The profile as stored now decides which disk goes, not the copy the dialog was drawn from.
        if (auto refused = disk_delete_refusal(*stored, vm_profile::list()))
            return common::err(common::fill("The disk image was not deleted: {} — nothing was deleted", *refused));
        if (!platform::can_open_exclusively(stored->qcow2_path))
            return common::err(common::fill("{} is open in another program — nothing was deleted",
                                            common::path_text(stored->qcow2_path)));
        if (auto trashed = platform::move_to_trash(stored->qcow2_path); !trashed)
            return common::err(common::fill("could not move {} to the trash: {} — nothing was deleted",
                                            common::path_text(stored->qcow2_path), trashed.error()));
    }
    // The disk is gone; a side file the trash refuses is kept and named in the outcome.
    std::string side_kept;
    if (with_disk)
        for (const auto& [what, path] : present_side_files(*stored))
            if (auto trashed = platform::move_to_trash(path); !trashed)
                side_kept += common::fill("; {} could not go to the trash ({}) and was kept", what, trashed.error());
    // These are removed quietly, so one that cannot be removed does not stop the delete and is not
    // mentioned in the outcome.
    for (const auto& f : runtime_files(p.name)) platform::remove_file_quietly(f);
    std::error_code ec;
    // remove() returns false without an error when the file was already missing, hence the
    // separate "it is gone" text. By now the disk may already be in the trash.
    if (!fs::remove(profile_file, ec) || ec)
        return common::err(common::fill("could not remove profile {}: {}", common::path_text(profile_file),
                                        ec ? ec.message() : "it is gone"));
    if (with_disk) return common::fill("Deleted {}; its disk image is in the trash{}", p.name, side_kept);
    return common::fill("Deleted {}; its disk image {} was kept", p.name, common::path_text(stored->qcow2_path));
}

}  // namespace

// The checks run from the file itself outwards: its type, its folder, then the other profiles. The
// first one that fails supplies the text.
std::optional<std::string> disk_delete_refusal(const vm_profile::VmProfile& p,
                                               const std::vector<vm_profile::VmProfile>& all) {
    const auto& disk = p.qcow2_path;
    std::error_code ec;
    // Looks at the link itself rather than its target, so a link is caught here even when it
    // points at a regular file.
    auto st = fs::symlink_status(disk, ec);
    if (ec || st.type() == fs::file_type::not_found) return common::fill("there is no disk image at {}", common::path_text(disk));
    if (st.type() == fs::file_type::symlink) return common::fill("{} is a link, not the disk image itself", common::path_text(disk));
    if (st.type() != fs::file_type::regular) return common::fill("{} is not a plain file", common::path_text(disk));
    const auto machines = resolved(vm_profile::vm_dir());
    // Only the parent folder is resolved; the file name is put back unchanged, since the checks
    // above have ruled out a link there. A linked folder is thus judged by where it really leads.
    const auto folder = resolved(fs::absolute(disk, ec).parent_path());
    if (!machines || !folder || !(inside(*machines, *folder / disk.filename())))
        return common::fill("{} is not inside the machines folder {}", common::path_text(disk), common::path_text(vm_profile::vm_dir()));
    // Equality is tested separately because inside() is false for the folder itself; the second
    // test catches deeper subfolders such as backups/old.
    for (const char* kept : {"backups", "profiles", "shared"})
        if (*folder == *machines / kept || inside(*machines / kept, *folder))
            return common::fill("{} is in the {} folder", common::path_text(disk), kept);
    if (auto user = vm_profile::disk_user(all, disk, p.name))
        return common::fill("{} is also the disk of {}", common::path_text(disk), *user);
    return std::nullopt;
}

// The name becomes part of file names, so an unsafe one gives an empty list. The socket path is
// optional and is left out when there is none.
std::vector<fs::path> runtime_files(const std::string& name) {
    if (unsafe_name_reason(name)) return {};
    std::vector<fs::path> out;
    if (auto socket = vm_profile::qmp_socket_path(name)) out.push_back(*socket);
    out.push_back(vm_profile::qemu_stderr_log_path(name));
    out.push_back(spice_secret_path(name));
    out.push_back(vm_profile::qmp_runtime_dir() / common::path_from_utf8(common::fill("vandry-{}.vv", name)));
    out.push_back(vm_profile::shutdown_marker_path(name));
    return out;
}

// Builds the paths without looking at the disk; present_side_files() does the filtering. The RAM
// record's path comes from the disk image's path, the other two from the profile.
std::vector<std::pair<std::string, fs::path>> disk_side_files(const vm_profile::VmProfile& p) {
    const auto store = vm_profile::firmware_vars_path(p);
    const auto tpm = vm_profile::tpm_state_path(p);
    const auto ram = ram_record_path(p.qcow2_path);
    return {{common::fill("the UEFI variable store {}", common::path_text(store)), store},
            {common::fill("the TPM state folder {}", common::path_text(tpm)), tpm},
            {common::fill("the checkpoint RAM record {}", common::path_text(ram)), ram}};
}

DeleteSummary delete_summary(const vm_profile::VmProfile& p, bool with_disk, const std::string& disk_size,
                             std::size_t backups) {
    DeleteSummary s;
    s.removed.push_back(common::fill("the profile {}", common::path_text(vm_profile::profile_path(p.name))));
    if (with_disk)
        s.removed.push_back(common::fill("the disk image {} ({} on host), moved to the trash", common::path_text(p.qcow2_path),
                                         disk_size));
    // Looked up for both choices: the same files are listed as removed when the disk goes and as
    // kept when it stays.
    const auto sides = present_side_files(p);
    if (with_disk)
        for (const auto& side : sides) s.removed.push_back(common::fill("{}, moved to the trash", side.first));
    s.removed.push_back(common::fill("its monitor socket, log and secret files in {}",
                                     common::path_text(vm_profile::qmp_runtime_dir())));
    if (!with_disk) {
        s.kept.push_back(common::fill("the disk image {}", common::path_text(p.qcow2_path)));
        for (const auto& side : sides) s.kept.push_back(side.first);
    }
    const auto dir = common::path_text((vm_profile::vm_dir() / "backups"));
    // With no backups, no line is added.
    if (backups == 1) s.kept.push_back(common::fill("its backup in {}", dir));
    else if (backups > 1) s.kept.push_back(common::fill("its {} backups in {}", backups, dir));
    return s;
}

tasks::Task<common::Outcome> delete_machine(vm_profile::VmProfile p, bool with_disk, std::vector<jobs::Job> before) {
    // The work owns its copies of the profile and job list, so it does not depend on this
    // coroutine's parameters while it runs elsewhere.
    auto work = [p = std::move(p), with_disk, before = std::move(before)] { return delete_now(p, with_disk, before); };
    auto task = tasks::run_blocking(std::move(work));
    auto done = co_await std::move(task);
    // Two layers of result: this one means the work itself could not be completed, while a refusal
    // from delete_now() is inside and is passed on unchanged.
    if (!done) co_return common::err(common::fill("delete failed: {}", done.error()));
    co_return std::move(*done);
}

std::uint64_t start_delete_job(vm_profile::VmProfile p, bool with_disk) {
    auto target = p.name;
    // Taken before the job is recorded; otherwise this delete would find itself in the list and
    // refuse as busy.
    auto before = jobs::snapshot();
    return jobs::run(jobs::JobKind::Delete, std::move(target), "Delete VM",
                     delete_machine(std::move(p), with_disk, std::move(before)));
}

}  // namespace machines
