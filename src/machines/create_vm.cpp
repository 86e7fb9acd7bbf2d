#include "machines/create_vm.hpp"

#include <utility>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/new_file.hpp"
#include "platform/secure_files.hpp"
#include "machines/disk_tool.hpp"
#include "machines/firmware.hpp"
#include "vm_profile/disks.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

std::vector<std::string> create_args(const std::filesystem::path& image, std::uint32_t disk_gb) {
    return {"create", "-f", "qcow2", common::path_text(image), common::fill("{}G", disk_gb)};
}

// The disk is made in a file this job claimed itself, so an image already there (one left behind
// by a profile deleted by hand, say) is never overwritten; a failed step takes the new file away.
// The claim is owner-only and the disk tool writes into it without changing its mode, so the
// guest's disk is never readable by other accounts, not even while it is being formatted.
tasks::Task<common::Result<void>> make_disk(vm_profile::VmProfile profile, std::uint32_t disk_gb) {
    if (auto made = platform::create_dir_all(vm_profile::vm_dir()); !made)
        co_return common::err(common::fill("could not create machines folder: {}", made.error()));
    const auto& image = profile.qcow2_path;
    if (platform::name_taken(image))
        co_return common::err(common::fill(
            "A disk image already exists at {} — it was left untouched and no machine was created", common::path_text(image)));
    if (auto claimed = platform::create_new_file(image); !claimed)
        co_return common::err(common::fill("could not create disk image {}: {}", common::path_text(image), claimed.error()));
    auto task = run_qemu_img(create_args(image, disk_gb));
    auto out = co_await std::move(task);
    if (!out) {
        platform::remove_file_quietly(image);
        co_return std::move(out).take_error();
    }
    co_return common::success();
}

tasks::Task<common::Result<void>> build_machine(vm_profile::NewVmParams params) {
    // The name becomes a file name; only the form's rule may reach the disk.
    if (!vm_profile::is_valid_name(params.name))
        co_return common::err("Name must be unique and only contain letters, numbers, '-' or '_'.");
    if (auto problem = vm_profile::name_problem(params.name)) co_return common::err(*problem);
    auto profile = vm_profile::new_profile(params);
    if (!profile) co_return std::move(profile).take_error();
    if (auto taken = disk_taken_reason(profile->name, profile->qcow2_path, vm_profile::list()))
        co_return common::err(common::fill("{} — no machine was created", *taken));
    if (auto vars = vm_profile::machine_files(*profile).firmware_vars; vars && platform::name_taken(*vars))
        co_return common::err(common::fill(
            "A UEFI variable store already exists at {} — it was left untouched and no machine was created",
            common::path_text(*vars)));
    if (auto why = missing_firmware_reason(profile->firmware)) co_return common::err(*why);
    auto making = make_disk(*profile, params.disk_gb);
    if (auto disk = co_await std::move(making); !disk) co_return disk;
    auto store = make_vars_store(*profile, false);
    if (auto made = co_await std::move(store); !made) {
        platform::remove_file_quietly(profile->qcow2_path);
        co_return made;
    }
    if (auto saved = vm_profile::save(*profile); !saved) {
        // Without its profile the new image would only block the next attempt at this name.
        platform::remove_file_quietly(profile->qcow2_path);
        if (vm_profile::is_uefi(profile->firmware))
            platform::remove_file_quietly(vm_profile::firmware_vars_path(*profile));
        co_return saved;
    }
    co_return common::success();
}

}  // namespace

std::optional<std::string> disk_taken_reason(const std::string& name, const std::filesystem::path& disk,
                                             const std::vector<vm_profile::VmProfile>& profiles) {
    auto user = vm_profile::disk_user(profiles, disk, name);
    if (!user) return std::nullopt;
    return common::fill("{}'s disk {} is already the disk of {}", name, common::path_text(disk), *user);
}

tasks::Task<common::Outcome> create_vm(vm_profile::NewVmParams params,
                                         tasks::Sender<common::Result<std::string>> answer) {
    auto name = params.name;
    auto disk_gb = params.disk_gb;
    auto task = build_machine(std::move(params));
    auto built = co_await std::move(task);
    if (!built) {
        answer.send(common::err(built.error()));
        co_return common::err(built.error());
    }
    answer.send(name);
    co_return common::fill("Created {} ({} GB)", name, disk_gb);
}

void start_create_job(vm_profile::NewVmParams params, tasks::Sender<common::Result<std::string>> answer) {
    params.name = common::trimmed(params.name);
    auto target = params.name;
    jobs::run(jobs::JobKind::Create, std::move(target), "Create VM", create_vm(std::move(params), std::move(answer)));
}

}  // namespace machines
