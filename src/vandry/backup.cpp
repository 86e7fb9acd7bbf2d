#include "vandry/backup.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "platform/secure_files.hpp"
#include "runtime/runtime.hpp"
#include "vandry/registry.hpp"
#include "vm_profile/locations.hpp"

namespace vandry {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

constexpr const char* MUST_BE_STOPPED = "VM must be fully stopped before backing up its disk";

std::int64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : s;
}

// The copy runs under a read hold on the image: a QEMU started meanwhile cannot open it for
// writing, so the backup can never be torn by a guest writing half-way through.
common::Outcome copy_held(const std::filesystem::path& image, const std::filesystem::path& target,
                          const std::string& machine) {
    auto hold = platform::ReadHold::acquire(image);
    if (!hold) return common::err(common::fill("backup copy failed: {}", hold.error()));
    // Checked again under the hold: a start that slipped in before it would otherwise go unseen.
    if (current_status(machine).is_active()) return common::err(MUST_BE_STOPPED);
    if (auto copied = platform::copy_file_sparse(image, target); !copied)
        return common::err(common::fill("backup copy failed: {}", copied.error()));
    return common::fill("Backed up to {}", target.string());
}

// Built outside the coroutine, so nothing the blocking call owns is a co_await temporary.
std::function<void()> copy_call(std::filesystem::path image, std::filesystem::path target, std::string machine,
                                std::shared_ptr<std::optional<common::Outcome>> slot) {
    return [=] { slot->emplace(copy_held(image, target, machine)); };
}

}  // namespace

runtime::Task<common::Outcome> backup_disk(vm_profile::VmProfile profile) {
    if (current_status(profile.name).is_active()) co_return common::err(MUST_BE_STOPPED);
    auto dir = vm_profile::vm_dir() / "backups";
    if (auto made = platform::create_dir_all(dir); !made)
        co_return common::err(common::fill("could not create backups directory: {}", made.error()));
    auto target = dir / common::fill("{}-{}.qcow2", profile.name, unix_seconds_now());
    auto slot = std::make_shared<std::optional<common::Outcome>>();
    auto call = copy_call(profile.qcow2_path, target, profile.name, slot);
    auto task = runtime::run_blocking_void(std::move(call));
    if (!co_await std::move(task) || !*slot)
        co_return common::err("backup copy failed: background task failed");
    co_return std::move(**slot);
}

}  // namespace vandry
