/*
 * Creates, applies and deletes named snapshots of a machine's qcow2 image, choosing on each call
 * between QEMU's monitor and the disk tool by the registry's current status. Each operation checks
 * the name first, then picks the route, awaits it and turns the result into a message. Create and
 * delete finish by listing the image's snapshots again and report success only if that listing
 * agrees. Revert has no second look and passes on what the monitor or the tool reported.
 */
#include "vandry/checkpoints.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "vandry/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace vandry {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

constexpr const char* CREATE_NAME_REFUSED = "Snapshot name may only contain letters, numbers, '-', '_' or '.'";
constexpr const char* NAME_REFUSED = "Refusing to act on a snapshot whose name contains unexpected characters";

// While QEMU is (or is about to be) there, it owns the image and the monitor must do the work.
bool qemu_has_image(const vm_profile::VmProfile& profile) { return current_status(profile.name).is_active(); }

// The result points into `list`, so it holds only while that vector lives unchanged. Null means no
// match; with duplicate names the first one wins.
const Snapshot* find_named(const std::vector<Snapshot>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Snapshot& s) { return s.name == name; });
    return it == list.end() ? nullptr : &*it;
}

// The parameters are taken by value so that the coroutine keeps its own copies while it is
// suspended. Without a socket path it ends before the monitor is contacted.
runtime::Task<common::Result<void>> create_on_running(vm_profile::VmProfile profile, std::string name) {
    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) co_return std::move(socket).take_error();
    auto task = vm_qmp::savevm(*socket, std::move(name));
    auto saved = co_await std::move(task);
    co_return saved;
}

runtime::Task<common::Result<void>> delete_on_running(vm_profile::VmProfile profile, std::string name) {
    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) co_return std::move(socket).take_error();
    auto task = vm_qmp::delvm(*socket, std::move(name));
    auto deleted = co_await std::move(task);
    co_return deleted;
}

std::vector<std::string> snapshot_args(const char* flag, const std::string& name, const vm_profile::VmProfile& p) {
    return {"snapshot", flag, name, p.qcow2_path.string()};
}

// Runs "snapshot <flag> <name> <image>" on the stopped image.
runtime::Task<common::Result<void>> on_image(const char* flag, vm_profile::VmProfile profile, std::string name) {
    auto task = run_qemu_img(snapshot_args(flag, name, profile));
    auto out = co_await std::move(task);
    // The tool's text output is dropped here: callers need only success or the error.
    if (!out) co_return std::move(out).take_error();
    co_return common::success();
}

}  // namespace

bool is_valid_checkpoint_name(std::string_view name) {
    // The length is in bytes, so 60 passes and 61 is refused. The empty name needs its own test
    // because all_of is true for an empty range.
    if (name.empty() || name.size() > 60) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Spelled-out ranges keep the answer independent of the locale, and bytes above ASCII fail
        // every one of them.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

runtime::Task<common::Outcome> snapshot_create(vm_profile::VmProfile profile, std::string name) {
    if (!is_valid_checkpoint_name(name)) co_return common::err(CREATE_NAME_REFUSED);
    // Only the chosen branch is evaluated, so just one of the two coroutines is created. Both get
    // copies, since the profile and name are used again below for the listing and the messages.
    auto task = qemu_has_image(profile) ? create_on_running(profile, name) : on_image("-c", profile, name);
    auto made = co_await std::move(task);
    if (!made) co_return std::move(made).take_error();
    // Success from QEMU or the tool is not taken on trust: the image itself must show the checkpoint.
    auto listing = list_snapshots(profile);
    auto list = co_await std::move(listing);
    if (!list) co_return std::move(list).take_error();
    const Snapshot* found = find_named(*list, name);
    if (!found)
        co_return common::err(common::fill(
            "QEMU reported no error but checkpoint '{}' is not on the disk afterward — it was not created", name));
    // A stored machine state is what tells a live checkpoint from a disk-only one. `found` points
    // into `list`, which must therefore stay alive until the message is built.
    if (found->vm_state_size > 0)
        co_return common::fill("Live checkpoint '{}' created — includes {} of guest RAM", name,
                               format_bytes_short(found->vm_state_size));
    co_return common::fill("Checkpoint '{}' created (disk only)", name);
}

runtime::Task<common::Outcome> snapshot_revert(vm_profile::VmProfile profile, Snapshot snapshot) {
    if (!is_valid_checkpoint_name(snapshot.name)) co_return common::err(NAME_REFUSED);
    if (qemu_has_image(profile)) {
        // A size of 0 means no RAM was saved, so there is nothing for a running guest to resume
        // from. The size is the one in the caller's Snapshot, not read again from the image.
        if (snapshot.vm_state_size == 0)
            co_return common::err(common::fill(
                "'{}' is a disk-only snapshot and cannot be loaded into a running VM -- stop the VM first",
                snapshot.name));
        auto socket = vm_profile::qmp_socket_path(profile.name);
        if (!socket) co_return std::move(socket).take_error();
        auto task = vm_qmp::loadvm(*socket, snapshot.name);
        auto loaded = co_await std::move(task);
        co_return loaded;
    }
    // "-a" puts the image's contents back to the snapshot, so whatever the disk held since then
    // and no other snapshot keeps is lost.
    auto task = on_image("-a", profile, snapshot.name);
    auto applied = co_await std::move(task);
    if (!applied) co_return std::move(applied).take_error();
    co_return common::fill("Disk reverted to snapshot '{}'", snapshot.name);
}

runtime::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, std::string name) {
    if (!is_valid_checkpoint_name(name)) co_return common::err(NAME_REFUSED);
    auto task = qemu_has_image(profile) ? delete_on_running(profile, name) : on_image("-d", profile, name);
    auto deleted = co_await std::move(task);
    if (!deleted) co_return std::move(deleted).take_error();
    auto listing = list_snapshots(profile);
    auto list = co_await std::move(listing);
    if (!list) co_return std::move(list).take_error();
    // Any entry left under this name counts as a failure, so a second snapshot sharing the name
    // also leads to this error.
    if (find_named(*list, name))
        co_return common::err(common::fill(
            "QEMU reported no error but checkpoint '{}' is still on the disk — it was not deleted", name));
    co_return common::fill("Checkpoint '{}' deleted", name);
}

}  // namespace vandry
