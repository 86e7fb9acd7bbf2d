/*
 * Clones a stopped machine in three layers: clone_machine turns the outcome into the job's message
 * and answer, build_clone checks names and files and saves the profile, and copy_disk does the
 * blocking file work. The files are made in a fixed order, disk, then UEFI variable store, then
 * checkpoint RAM record, and the profile is saved last, so a saved clone has its files in place. A
 * later step that fails removes what the earlier ones finished. One control object links the job
 * to the copy loops, and a bool travels back up to say whether an overlay was flattened.
 */
#include "machines/clone.hpp"

#include <memory>
#include <utility>

#include "common/text.hpp"
#include "machines/checkpoints.hpp"
#include "machines/create_vm.hpp"
#include "machines/image_examination.hpp"
#include "machines/lifecycle.hpp"
#include "machines/registry.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

constexpr const char* MUST_BE_STOPPED = "VM must be fully stopped before cloning it";
constexpr const char* NAME_RULE = "Name must be unique and only contain letters, numbers, '-' or '_'.";

// The copy itself, on the blocking pool: the source is held for reading so no QEMU can write it
// meanwhile, the target is a file claimed for this copy alone, and a source that was replaced or
// removed while it was read gives no clone.
// The source's variable store when it has one (a UEFI machine that never started has none yet).
std::optional<std::filesystem::path> store_of(const vm_profile::VmProfile& source) {
    // Asked again at each stage instead of being passed along: the pre-check, the copy and the
    // clean-up paths each look at the source's store, and its presence decides whether the clone
    // has one to check or remove.
    auto vars = vm_profile::machine_files(source).firmware_vars;
    if (vars && !platform::name_taken(*vars)) vars.reset();
    return vars;
}

// The store is copied after the disk, under the same hold and onto a claim of its own; a failed
// or cancelled store copy takes the disk's copy with it.
common::Result<void> copy_store(const std::filesystem::path& from, const std::filesystem::path& disk_copy,
                                const std::filesystem::path& target, const jobs::ControlPtr& control) {
    // Checked before the target is claimed, so the finished disk copy is the only thing to undo
    // here.
    if (auto why = not_regular_reason(from)) {
        platform::remove_file_quietly(disk_copy);
        return common::err(common::fill("{} — no machine was created", *why));
    }
    // When the claim fails, whatever sits at the target is not this clone's file, so only the disk
    // copy is removed.
    if (auto claimed = platform::create_new_file(target); !claimed) {
        platform::remove_file_quietly(disk_copy);
        return common::err(common::fill("could not create the UEFI variable store {}: {}", common::path_text(target),
                                        claimed.error()));
    }
    if (auto copied = platform::copy_file_onto_claim(from, target, copy_progress(control)); !copied) {
        platform::remove_file_quietly(disk_copy);
        // A cancel becomes the same CANCELLED_COPY text that the disk copy gives, so the caller
        // sees one wording whichever file was being copied.
        if (platform::is_cancelled_error(copied.error())) return common::err(CANCELLED_COPY);
        return common::err(common::fill("clone copy of the UEFI variable store failed: {}", copied.error()));
    }
    return common::success();
}

// The copied checkpoints were taken with the source's RAM size: without their record a live revert
// on a clone of another size would only fail inside QEMU, leaving the guest paused.
common::Result<void> copy_ram_record(const vm_profile::VmProfile& source, const vm_profile::VmProfile& clone) {
    auto record = platform::read_file(ram_record_path(source.qcow2_path));
    if (!record) return common::success();
    if (auto written = platform::replace_file_atomically(ram_record_path(clone.qcow2_path), *record); !written) {
        // Disk and store are both complete by now, so this step has to undo both.
        platform::remove_file_quietly(clone.qcow2_path);
        if (store_of(source)) platform::remove_file_quietly(vm_profile::firmware_vars_path(clone));
        return common::err(common::fill("could not copy the checkpoint RAM record: {}", written.error()));
    }
    return common::success();
}

// Gives true when the disk was flattened from an overlay and false when it was copied as it
// stands. Up to the claim on the target nothing has been created, so the early returns need no
// clean-up.
common::Result<bool> copy_disk(const vm_profile::VmProfile& source, const vm_profile::VmProfile& clone,
                               const jobs::ControlPtr& control) {
    const auto& target = clone.qcow2_path;
    // Only a name that exists but is not a regular file is refused here; a missing disk goes on to
    // the read hold and is reported with that error.
    if (auto why = not_regular_reason(source.qcow2_path); why && platform::name_taken(source.qcow2_path))
        return common::err(common::fill("{} — it cannot be cloned and no machine was created", *why));
    // Held until the function returns, so it also covers the store and RAM record copies further
    // down.
    auto hold = platform::ReadHold::acquire(source.qcow2_path);
    if (!hold) return common::err(common::fill("could not read {}: {}", common::path_text(source.qcow2_path), hold.error()));
    // Asked after the hold is taken: a machine that started before it would be missed by an
    // earlier check.
    if (current_status(source.name).is_active()) return common::err(MUST_BE_STOPPED);
    auto report = examine_image(source.qcow2_path, true);
    if (!report) return common::err(common::fill("{} — it cannot be cloned and no machine was created", report.error()));
    // Taken before the first byte is read, to be compared once the copy is done.
    const auto before = platform::file_signature(source.qcow2_path);
    if (auto claimed = platform::create_new_file(target); !claimed)
        return common::err(common::fill("could not create disk image {}: {}", common::path_text(target), claimed.error()));
    // An overlay holds only its differences from a backing file, so a plain copy would still
    // depend on the source's chain. For a standalone image flatten is false and the file is copied
    // directly, which keeps its internal checkpoints.
    const bool flatten = !report->standalone();
    auto copied = flatten ? convert_onto_claim(*report, target, copy_progress(control))
                          : platform::copy_file_onto_claim(source.qcow2_path, target, copy_progress(control));
    // The two copy paths report a cancel differently: the conversion with CANCELLED_COPY itself,
    // the plain copy with a platform error that is recognised below.
    if (flatten && !copied && copied.error() == CANCELLED_COPY) return common::err(CANCELLED_COPY);
    if (!copied) {
        if (platform::is_cancelled_error(copied.error())) return common::err(CANCELLED_COPY);
        return common::err(common::fill("clone copy failed: {}", copied.error()));
    }
    if (!still_same_file(source.qcow2_path, before)) {
        platform::remove_file_quietly(target);
        return common::err(common::fill("{} went away while it was copied — no machine was created",
                                        common::path_text(source.qcow2_path)));
    }
    if (auto vars = store_of(source))
        if (auto stored = copy_store(*vars, target, vm_profile::firmware_vars_path(clone), control); !stored)
            return std::move(stored).take_error();
    if (auto copied = copy_ram_record(source, clone); !copied) return std::move(copied).take_error();
    return flatten;
}

// Runs the cheap refusals first, then the long copy on the blocking pool, then the save. The bool
// is copy_disk's flattened flag.
tasks::Task<common::Result<bool>> build_clone(vm_profile::VmProfile source, std::string name,
                                              std::vector<jobs::Job> before, jobs::ControlPtr control) {
    if (!vm_profile::is_valid_name(name))
        co_return common::err(NAME_RULE);
    if (auto problem = vm_profile::name_problem(name)) co_return common::err(*problem);
    // The list in `before` predates this clone's own job, which would otherwise count as work on
    // the source.
    if (auto busy = machine_busy_reason(source.name, before))
        co_return common::err(common::fill("{} — it cannot be cloned now", *busy));
    auto profile = cloned_profile(source, name);
    if (!profile) co_return std::move(profile).take_error();
    if (auto taken = machine_file_reason(profile->qcow2_path, name, vm_profile::list()))
        co_return common::err(common::fill("{} — no machine was created", *taken));
    // An early answer with a clear message; the claim in copy_disk is what settles it if a file
    // appears in between.
    if (platform::name_taken(profile->qcow2_path))
        co_return common::err(common::fill("A disk image already exists at {} — it was left untouched and no machine "
                                           "was created",
                                           common::path_text(profile->qcow2_path)));
    // Matters only when a store will be copied, so a stray file at that path does not stop the
    // clone of a machine without one.
    if (const auto vars = vm_profile::firmware_vars_path(*profile); store_of(source) && platform::name_taken(vars))
        co_return common::err(common::fill("A file already exists at {} — it was left untouched and no machine "
                                           "was created",
                                           common::path_text(vars)));
    // Captures copies of both profiles and the control, so the work on the pool thread does not
    // refer to this coroutine's locals.
    auto copy = [source, clone = *profile, control] { return copy_disk(source, clone, control); };
    auto task = tasks::run_blocking(std::move(copy));
    auto copied = co_await std::move(task);
    // Two results are nested: the outer one says whether the blocking work ran, the inner one is
    // copy_disk's own.
    if (!copied) co_return common::err(common::fill("clone copy failed: {}", copied.error()));
    if (!*copied) co_return std::move(*copied).take_error();
    const bool flattened = **copied;
    // A machine of that name may have been made while the disk was copied.
    auto saved = vm_profile::is_valid_name(name) ? vm_profile::save(*profile) : common::Result<void>(common::err(NAME_RULE));
    // Without a saved profile the new files would belong to no machine, so disk, store and RAM
    // record are all removed.
    if (!saved) {
        platform::remove_file_quietly(profile->qcow2_path);
        if (store_of(source)) platform::remove_file_quietly(vm_profile::firmware_vars_path(*profile));
        platform::remove_file_quietly(ram_record_path(profile->qcow2_path));
        co_return std::move(saved).take_error();
    }
    co_return flattened;
}

}  // namespace

common::Result<vm_profile::VmProfile> cloned_profile(const vm_profile::VmProfile& source, const std::string& name) {
    vm_profile::NewVmParams params;
    params.name = name;
    params.iso_path = source.iso_path;
    params.ram_mb = source.ram_mb;
    params.cpus = source.cpus;
    // Starts from a new machine's profile and overwrites chosen fields, so a setting not named
    // here keeps its new-machine value. A field added to the profile later is not cloned until it
    // is copied below.
    auto p = vm_profile::new_profile(params);
    if (!p) return p;
    p->cpu_model = source.cpu_model;
    p->gpu_accel = source.gpu_accel;
    p->firmware = source.firmware;
    p->notes = common::fill("cloned from {}", source.name);
    return p;
}

tasks::Task<common::Outcome> clone_machine(vm_profile::VmProfile source, std::string name,
                                           std::vector<jobs::Job> before, jobs::ControlPtr control,
                                           tasks::Sender<common::Result<std::string>> answer) {
    // Name and firmware are kept because the source is moved away before the message is built.
    auto from = source.name;
    const auto firmware = source.firmware;
    auto task = build_clone(std::move(source), name, std::move(before), std::move(control));
    auto flattened = co_await std::move(task);
    // The flattened flag affects only the wording; success or failure goes on without it.
    const common::Result<void> built = flattened ? common::success() : common::Result<void>(common::err(flattened.error()));
    auto done = common::fill("Cloned {} to {}", from, name);
    if (flattened && *flattened)
        done += common::fill("; the disk of {} is an overlay, so the clone's disk is its whole chain flattened into one "
                             "standalone image (internal checkpoints are not part of it)",
                             from);
    // A TPM is the machine's identity (its keys, what it measured): the clone starts with a TPM of
    // its own rather than a second copy of the source's.
    if (firmware == vm_profile::Firmware::UefiSecure)
        done += common::fill("; the clone gets a fresh TPM (the TPM state of {} was not copied)", from);
    co_return answer_made(built, answer, name, done);
}

std::uint64_t start_clone_job(vm_profile::VmProfile source, std::string name,
                              tasks::Sender<common::Result<std::string>> answer) {
    // The same control goes to the job and to the copy, which is how a cancel of the job reaches
    // the running copy.
    auto control = std::make_shared<jobs::Control>(true);
    // Copied first because the source is moved inside the same call that needs its name, and the
    // order in which arguments are evaluated is not fixed.
    auto target = source.name;
    auto before = jobs::snapshot();
    return jobs::run(jobs::JobKind::Clone, std::move(target), "Clone VM",
                     clone_machine(std::move(source), common::trimmed(name), std::move(before), control,
                                   std::move(answer)),
                     control);
}

}  // namespace machines
