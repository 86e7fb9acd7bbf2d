/*
 * Finds the firmware files a UEFI machine needs, makes the machine's own variable store from a
 * template, and switches a stopped machine between firmware kinds. template_tools is the one place
 * that maps a kind to its files, and the lookups and error messages build on it. Launching and
 * changing firmware both go through make_vars_store, which decides whether an existing store
 * survives. In a change, the store comes first and the saved profile last, so a store that cannot
 * be made leaves the saved firmware as it was.
 */
#include "machines/firmware.hpp"

#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/new_file.hpp"
#include "platform/secure_files.hpp"
#include "tools/tools.hpp"
#include "machines/disk_tool.hpp"
#include "machines/registry.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

using vm_profile::Firmware;
namespace fs = std::filesystem;

// An empty path or a lookup error counts as absent, so callers get a "not found" reason rather
// than an exception.
bool present(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec) && !ec;
}

// Code comes first and variable template second; firmware_templates and missing_firmware_reason
// rely on that order. The two halves of a pair belong together and must not be mixed between
// kinds.
std::optional<std::pair<tools::Tool, tools::Tool>> template_tools(Firmware f) {
    switch (f) {
        case Firmware::Bios: return std::nullopt;
        case Firmware::Uefi: return std::pair{tools::Tool::FirmwareCode, tools::Tool::FirmwareVars};
        case Firmware::UefiSecure: return std::pair{tools::Tool::SecureFirmwareCode, tools::Tool::SecureFirmwareVars};
    }
    return std::nullopt;
}

std::optional<std::string> missing_file(tools::Tool t, const char* what) {
    auto p = tools::path(t);
    if (present(p)) return std::nullopt;
    return common::fill("{} not found at {} — get it from {}", what, common::path_text(p), tools::download_page(t));
}

}  // namespace

std::optional<FirmwareFiles> firmware_templates(Firmware f) {
    auto t = template_tools(f);
    if (!t) return std::nullopt;
    return FirmwareFiles{tools::path(t->first), tools::path(t->second)};
}

// The code file is checked first, so when both are missing only that one is named.
std::optional<std::string> missing_firmware_reason(Firmware f) {
    auto t = template_tools(f);
    if (!t) return std::nullopt;
    if (auto m = missing_file(t->first, "UEFI firmware")) return m;
    return missing_file(t->second, "UEFI variable store template");
}

tasks::Task<common::Result<void>> make_vars_store(vm_profile::VmProfile profile, bool replace) {
    auto files = firmware_templates(profile.firmware);
    if (!files) co_return common::success();
    const auto vars = vm_profile::firmware_vars_path(profile);
    // An existing store is enough here, even if the template it came from has since disappeared.
    if (!replace && platform::name_taken(vars)) co_return common::success();
    if (auto why = missing_firmware_reason(profile.firmware)) co_return common::err(*why);
    // Built under a name of its own and moved into place whole, so a failure never leaves a
    // half-written store where the machine looks for its own.
    auto building = vars;
    building += ".new";
    // Clears what an interrupted attempt may have left, since the claim below needs a free name.
    platform::remove_file_quietly(building);
    if (auto claimed = platform::create_new_file(building); !claimed)
        co_return common::err(
            common::fill("could not create UEFI variable store {}: {}", common::path_text(building), claimed.error()));
    auto task = run_qemu_img({"convert", "-f", "raw", "-O", "qcow2", common::path_text(files->vars), common::path_text(building)});
    auto converted = co_await std::move(task);
    if (!converted) {
        platform::remove_file_quietly(building);
        co_return std::move(converted).take_error();
    }
    std::error_code ec;
    // The conversion suspends this task, so a store may have appeared meanwhile. It may hold boot
    // entries, so without `replace` it wins and the new copy is discarded.
    if (!replace && platform::name_taken(vars)) {
        platform::remove_file_quietly(building);
        co_return common::success();
    }
    fs::rename(building, vars, ec);
    if (ec) {
        platform::remove_file_quietly(building);
        co_return common::err(common::fill("could not create UEFI variable store {}: {}", common::path_text(vars), ec.message()));
    }
    co_return common::success();
}

tasks::Task<common::Result<LaunchFirmware>> firmware_for_launch(vm_profile::VmProfile profile) {
    if (!vm_profile::is_uefi(profile.firmware)) co_return LaunchFirmware{};
    // Needed although make_vars_store checks too: that function returns early when the store
    // exists and would not notice missing firmware code.
    if (auto why = missing_firmware_reason(profile.firmware)) co_return common::err(*why);
    auto task = make_vars_store(profile, false);
    if (auto made = co_await std::move(task); !made) co_return std::move(made).take_error();
    // The code comes from the shared file, but the variables come from the machine's own store,
    // because QEMU writes to them and the template must stay unchanged.
    co_return LaunchFirmware{
        FirmwareFiles{firmware_templates(profile.firmware)->code, vm_profile::firmware_vars_path(profile)}};
}

tasks::Task<common::Outcome> change_firmware(vm_profile::VmProfile profile, Firmware to) {
    if (current_status(profile.name).is_active())
        co_return common::err("Stop the VM before changing its firmware");
    const Firmware from = profile.firmware;
    if (from == to) co_return common::fill("{} already uses {}", profile.name, vm_profile::firmware_label(to));
    profile.firmware = to;
    if (vm_profile::is_uefi(to)) {
        // The store is replaced only when the old kind was UEFI too. From BIOS to UEFI an existing
        // store is kept, and a change to BIOS skips this block and leaves the store on disk.
        auto task = make_vars_store(profile, vm_profile::is_uefi(from));
        if (auto made = co_await std::move(task); !made) co_return std::move(made).take_error();
    }
    if (auto saved = vm_profile::save(profile); !saved) co_return std::move(saved).take_error();
    co_return common::fill("{} now starts with {}", profile.name, vm_profile::firmware_label(to));
}

void start_firmware_job(vm_profile::VmProfile profile, Firmware to) {
    // Copied out before the call, because arguments are evaluated in no fixed order and the
    // profile is moved in one of them.
    auto target = profile.name;
    jobs::run(jobs::JobKind::Machine, std::move(target), "Change firmware", change_firmware(std::move(profile), to));
}

}  // namespace machines
