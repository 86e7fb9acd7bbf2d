#include "machines/checkpoints.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "machines/console.hpp"
#include "machines/image_examination.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"
#include "vm_qmp/operations.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

constexpr const char* CREATE_NAME_REFUSED = "Snapshot name may only contain letters, numbers, '-', '_' or '.'";
constexpr const char* NAME_REFUSED = "Refusing to act on a snapshot whose name contains unexpected characters";

// While QEMU is (or is about to be) there, it owns the image and the monitor must do the work.
bool qemu_has_image(const vm_profile::VmProfile& profile) { return current_status(profile.name).is_active(); }

// QEMU is told a checkpoint by one word, and looks it up in one of two ways. "qemu-img snapshot -a"
// and the disk half of "loadvm" take the entry with that ID, else the first of that name;
// "qemu-img snapshot -d", "delvm", "savevm" (which replaces what it finds) and the memory half of
// "loadvm" take the first entry of that name and never look at IDs.
const Snapshot* find_named(const std::vector<Snapshot>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Snapshot& s) { return s.name == name; });
    return it == list.end() ? nullptr : &*it;
}

const Snapshot* find_id_then_name(const std::vector<Snapshot>& list, const std::string& word) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Snapshot& s) { return s.id == word; });
    return it == list.end() ? find_named(list, word) : &*it;
}

bool is_entry(const Snapshot& wanted, const Snapshot& s) {
    return s.name == wanted.name && (wanted.id.empty() || s.id == wanted.id);
}

// The entry of a freshly read list that the caller chose.
common::Result<const Snapshot*> locate(const std::vector<Snapshot>& list, const Snapshot& wanted) {
    auto n = std::count_if(list.begin(), list.end(), [&](const Snapshot& s) { return is_entry(wanted, s); });
    if (n == 0)
        return common::err(common::fill("Checkpoint '{}' is no longer on the disk — refresh the list", wanted.name));
    if (n > 1)
        return common::err(
            common::fill("Several checkpoints on the disk are named '{}' — choose one in the list", wanted.name));
    return &*std::find_if(list.begin(), list.end(), [&](const Snapshot& s) { return is_entry(wanted, s); });
}

constexpr std::uint64_t MIB = 1024 * 1024;

// A live checkpoint loads only into a QEMU with the same guest RAM, and neither qemu-img nor the
// image records that size (a checkpoint's VM-state size is the saved state, not the RAM). So the
// size is kept in a small side file beside the disk, one entry per checkpoint by ID, name and
// creation time (an ID can come back after a deletion). Checkpoints without an entry (taken
// elsewhere, or before this file existed) are left for QEMU to check.
}  // namespace

std::filesystem::path ram_record_path(const std::filesystem::path& disk) {
    auto record = disk;
    record += ".checkpoint-ram.json";
    return record;
}

namespace {

bool same_checkpoint(const nlohmann::json& entry, const Snapshot& s) {
    return entry.is_object() && entry.value("id", std::string()) == s.id &&
           entry.value("name", std::string()) == s.name && entry.value("created", std::string()) == s.created;
}

nlohmann::json read_ram_record(const std::filesystem::path& disk) {
    auto text = platform::read_file(ram_record_path(disk));
    if (!text) return nlohmann::json::array();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("checkpoints") || !parsed["checkpoints"].is_array())
        return nlohmann::json::array();
    return parsed["checkpoints"];
}

std::optional<std::uint64_t> recorded_ram_mb(const std::filesystem::path& disk, const Snapshot& s) {
    for (const auto& entry : read_ram_record(disk))
        if (same_checkpoint(entry, s) && entry.contains("ram_mb") && entry["ram_mb"].is_number_unsigned())
            return entry["ram_mb"].get<std::uint64_t>();
    return std::nullopt;
}

// Entries of checkpoints no longer on the disk go; a failure to write only loses the early refusal.
void record_ram_mb(const std::filesystem::path& disk, const Snapshot& s, std::uint64_t ram_mb,
                   const std::vector<Snapshot>& on_disk) {
    auto kept = nlohmann::json::array();
    for (const auto& entry : read_ram_record(disk))
        if (!same_checkpoint(entry, s) &&
            std::any_of(on_disk.begin(), on_disk.end(), [&](const Snapshot& d) { return same_checkpoint(entry, d); }))
            kept.push_back(entry);
    kept.push_back({{"id", s.id}, {"name", s.name}, {"created", s.created}, {"ram_mb", ram_mb}});
    (void)platform::replace_file_atomically(ram_record_path(disk), nlohmann::json{{"checkpoints", kept}}.dump(2));
}

// Why this running QEMU cannot load the checkpoint, when its RAM size is known to differ.
tasks::Task<std::optional<std::string>> ram_mismatch(std::filesystem::path socket, std::filesystem::path disk,
                                                     Snapshot at) {
    auto recorded = recorded_ram_mb(disk, at);
    if (!recorded) co_return std::nullopt;
    auto asking = vm_qmp::guest_memory(socket);
    auto bytes = co_await std::move(asking);
    if (!bytes || *bytes / MIB == *recorded) co_return std::nullopt;
    co_return common::fill("'{}' was taken while the VM had {} MiB of RAM, and it runs with {} MiB now, so QEMU "
                           "cannot load it — start the VM with {} MiB to revert to it, or shut it down to revert "
                           "the disk alone",
                           at.name, *recorded, *bytes / MIB, *recorded);
}

// QEMU's complaint in one line.
std::string one_line(std::string_view text) {
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
        auto lf = rest.find('\n');
        auto line = common::trim(rest.substr(0, lf));
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!line.empty()) out.append(out.empty() ? "" : " | ").append(line);
    }
    return out;
}

// A failed loadvm leaves the guest stopped (QEMU's run state "restore-vm"); the text says so, and
// the guest status is updated at once so the page offers to resume or stop it.
tasks::Task<std::string> failed_revert_text(std::string machine, std::filesystem::path socket, std::string name,
                                            std::string qemu_said) {
    auto asking = vm_qmp::query_status(socket);
    auto status = co_await std::move(asking);
    if (status) shared_for(machine).guest_status.set(*status);
    if (status && *status == "running")
        co_return common::fill("Revert to '{}' failed: {}", name, one_line(qemu_said));
    co_return common::fill("Revert to '{}' failed and the guest is paused ({}) — resume it or shut it down. QEMU "
                           "said: {}",
                           name, status ? *status : "its state could not be read", one_line(qemu_said));
}

// After a live revert SPICE holds only what the guest redraws: an open console keeps a half-old
// screen and one opened later gets the same part (reconnecting does not help). QEMU is made to
// send the whole screen again, whether or not a console is open now. The 3D display has no VGA
// mode to change.
tasks::Task<std::string> repaint_console(vm_profile::VmProfile profile, std::filesystem::path socket,
                                         std::string reverted) {
    if (profile.gpu_accel) co_return reverted;
    auto redrawing = vm_qmp::redraw_display(std::move(socket));
    auto redrawn = co_await std::move(redrawing);
    if (!redrawn)
        co_return common::fill("{}, but the console may show part of the earlier screen until the guest draws it "
                               "again: {}",
                               reverted, redrawn.error());
    co_return reverted;
}

tasks::Task<common::Result<void>> create_on_running(vm_profile::VmProfile profile, std::string name) {
    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) co_return std::move(socket).take_error();
    auto task = vm_qmp::savevm(*socket, std::move(name));
    auto saved = co_await std::move(task);
    co_return saved;
}

// delvm reaches only the first entry of a name; a later one goes by its ID and name together.
tasks::Task<common::Result<void>> delete_on_running(vm_profile::VmProfile profile, Snapshot entry, bool first) {
    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) co_return std::move(socket).take_error();
    if (first) {
        auto task = vm_qmp::delvm(*socket, std::move(entry.name));
        auto deleted = co_await std::move(task);
        co_return deleted;
    }
    auto task =
        vm_qmp::delete_snapshot_exactly(*socket, profile.qcow2_path, std::move(entry.id), std::move(entry.name));
    auto deleted = co_await std::move(task);
    co_return deleted;
}

std::vector<std::string> snapshot_args(const char* flag, const std::string& word, const vm_profile::VmProfile& p) {
    return {"snapshot", flag, word, common::path_text(p.qcow2_path)};
}

// Runs "snapshot <flag> <word> <image>" on the stopped image.
tasks::Task<common::Result<void>> on_image(const char* flag, vm_profile::VmProfile profile, std::string word) {
    auto task = run_qemu_img(snapshot_args(flag, word, profile));
    auto out = co_await std::move(task);
    if (!out) co_return std::move(out).take_error();
    co_return common::success();
}

// A UEFI machine's variable store, as a profile of its own for the disk tool, when there is one.
// The running QEMU snapshots it with the disk by itself (savevm, loadvm and delvm reach every
// writable image); on the stopped machine each tool run on the disk is repeated on the store.
std::optional<vm_profile::VmProfile> vars_store(const vm_profile::VmProfile& profile) {
    if (!vm_profile::is_uefi(profile.firmware)) return std::nullopt;
    auto store = profile;
    store.qcow2_path = vm_profile::firmware_vars_path(profile);
    std::error_code ec;
    if (!std::filesystem::exists(store.qcow2_path, ec)) return std::nullopt;
    return store;
}

// The disk tool opens whatever a stopped image's header names, and a disk changed since the
// machine last ran could name a pipe that never answers or a file of someone else's: the image
// (and the UEFI store beside it) is examined first, as a start would, within its time limit.
tasks::Task<common::Result<void>> examine_stopped(vm_profile::VmProfile profile) {
    std::vector<std::filesystem::path> files{profile.qcow2_path};
    if (auto store = vars_store(profile)) files.push_back(store->qcow2_path);
    for (auto& file : files) {
        auto examining = examine_image_later(file, false);
        auto report = co_await std::move(examining);
        if (!report) co_return std::move(report).take_error();
        if (!report->standalone()) co_return common::err(overlay_reason(*report));
    }
    co_return common::success();
}

// Applies "snapshot <flag> <name>" to the store's entry of that name, if it holds one; with
// `always`, whether or not it does.
tasks::Task<common::Result<void>> on_store(const char* flag, vm_profile::VmProfile store, std::string name,
                                           bool always) {
    if (!always) {
        auto listing = list_snapshots(store);
        auto list = co_await std::move(listing);
        if (!list) co_return std::move(list).take_error();
        if (!find_named(*list, name)) co_return common::success();
    }
    auto task = on_image(flag, std::move(store), std::move(name));
    auto done = co_await std::move(task);
    if (!done)
        co_return common::err(common::fill("the UEFI variable store's checkpoint '{}' failed: {}", name, done.error()));
    co_return common::success();
}

// A disk-only checkpoint of a stopped UEFI machine holds its store too; when the store cannot take
// it, the disk's half is taken away again, so a checkpoint is always both or neither.
tasks::Task<common::Result<void>> create_on_stopped(vm_profile::VmProfile profile, std::string name) {
    auto task = on_image("-c", profile, name);
    if (auto made = co_await std::move(task); !made) co_return made;
    auto store = vars_store(profile);
    if (!store) co_return common::success();
    // A left-over of that name in the store alone (a checkpoint deleted by hand from the disk)
    // would otherwise stay first in line for every later revert.
    auto clearing = on_store("-d", *store, name, false);
    auto added = co_await std::move(clearing);
    if (added) {
        auto adding = on_store("-c", *store, name, true);
        added = co_await std::move(adding);
    }
    if (!added) {
        auto undo = on_image("-d", profile, name);
        (void)co_await std::move(undo);
    }
    co_return added;
}

// Why the monitor cannot load exactly this entry by its name, if it cannot.
std::optional<std::string> loadvm_refusal(const std::vector<Snapshot>& list, const Snapshot* at) {
    if (find_named(list, at->name) != at)
        return common::fill("An earlier checkpoint is also named '{}' and the running VM would load that one — stop "
                            "the VM to revert the disk alone, or delete the earlier one first",
                            at->name);
    if (const Snapshot* other = find_id_then_name(list, at->name); other != at)
        return common::fill("QEMU would take '{}' for the ID of checkpoint '{}' and load that one's disk — stop the "
                            "VM to revert the disk alone, or delete '{}' first",
                            at->name, other->name, other->name);
    return std::nullopt;
}

}  // namespace

bool is_valid_checkpoint_name(std::string_view name) {
    // Counted in characters, as the page counts them.
    const auto chars = std::count_if(name.begin(), name.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return static_cast<std::size_t>(chars) <= MAX_CHECKPOINT_NAME && vm_profile::name_characters_ok(name, "-_.");
}

bool looks_like_checkpoint_id(std::string_view name) {
    if (name.starts_with('-')) name.remove_prefix(1);
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

tasks::Task<common::Outcome> snapshot_create(vm_profile::VmProfile profile, std::string name) {
    if (!is_valid_checkpoint_name(name)) co_return common::err(CREATE_NAME_REFUSED);
    if (looks_like_checkpoint_id(name))
        co_return common::err(common::fill(
            "Checkpoint name '{}' is a number, which QEMU could take for a checkpoint's ID — add a letter", name));
    if (!qemu_has_image(profile)) {
        auto examining = examine_stopped(profile);
        if (auto fine = co_await std::move(examining); !fine) co_return std::move(fine).take_error();
    }
    // savevm would replace a checkpoint of this name and the disk tool would add a second one.
    auto before = list_snapshots(profile);
    auto existing = co_await std::move(before);
    if (!existing) co_return std::move(existing).take_error();
    if (find_named(*existing, name))
        co_return common::err(
            common::fill("A checkpoint named '{}' is already on the disk — choose another name", name));
    auto task = qemu_has_image(profile) ? create_on_running(profile, name) : create_on_stopped(profile, name);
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
    if (found->vm_state_size > 0) {
        if (auto socket = vm_profile::qmp_socket_path(profile.name)) {
            auto asking = vm_qmp::guest_memory(*socket);
            if (auto bytes = co_await std::move(asking)) record_ram_mb(profile.qcow2_path, *found, *bytes / MIB, *list);
        }
    }
    if (found->vm_state_size > 0)
        co_return common::fill("Live checkpoint '{}' created — includes {} of guest RAM", name,
                               format_bytes_short(found->vm_state_size));
    co_return common::fill("Checkpoint '{}' created (disk only)", name);
}

tasks::Task<common::Outcome> snapshot_revert(vm_profile::VmProfile profile, Snapshot snapshot) {
    if (!is_valid_checkpoint_name(snapshot.name)) co_return common::err(NAME_REFUSED);
    const bool running = qemu_has_image(profile);
    if (running && snapshot.vm_state_size == 0)
        co_return common::err(common::fill(
            "'{}' is a disk-only snapshot and cannot be loaded into a running VM -- stop the VM first", snapshot.name));
    if (!running) {
        auto examining = examine_stopped(profile);
        if (auto fine = co_await std::move(examining); !fine) co_return std::move(fine).take_error();
    }
    auto listing = list_snapshots(profile);
    auto list = co_await std::move(listing);
    if (!list) co_return std::move(list).take_error();
    auto at = locate(*list, snapshot);
    if (!at) co_return std::move(at).take_error();
    if (running) {
        if (auto refusal = loadvm_refusal(*list, *at)) co_return common::err(std::move(*refusal));
        auto socket = vm_profile::qmp_socket_path(profile.name);
        if (!socket) co_return std::move(socket).take_error();
        auto checking = ram_mismatch(*socket, profile.qcow2_path, **at);
        if (auto mismatch = co_await std::move(checking)) co_return common::err(std::move(*mismatch));
        auto task = vm_qmp::loadvm(*socket, snapshot.name);
        auto loaded = co_await std::move(task);
        if (!loaded) {
            auto explaining = failed_revert_text(profile.name, *socket, snapshot.name, loaded.error());
            co_return common::err(co_await std::move(explaining));
        }
        auto repainting = repaint_console(profile, *socket, std::move(*loaded));
        co_return co_await std::move(repainting);
    }
    // The tool takes an ID before a name, so the ID reaches exactly this entry.
    std::string word = (*at)->id;
    if (word.empty() || find_id_then_name(*list, word) != *at) word = (*at)->name;
    if (find_id_then_name(*list, word) != *at)
        co_return common::err(common::fill(
            "qemu-img cannot tell checkpoint '{}' apart from another on the disk — the disk was not reverted",
            snapshot.name));
    auto task = on_image("-a", profile, word);
    auto applied = co_await std::move(task);
    if (!applied) co_return std::move(applied).take_error();
    // A checkpoint from before the machine had a store (taken while it was BIOS) leaves it as is.
    if (auto store = vars_store(profile)) {
        auto reverting = on_store("-a", *store, snapshot.name, false);
        if (auto reverted = co_await std::move(reverting); !reverted) co_return std::move(reverted).take_error();
    }
    co_return common::fill("Disk reverted to snapshot '{}'", snapshot.name);
}

tasks::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, Snapshot snapshot) {
    if (!is_valid_checkpoint_name(snapshot.name)) co_return common::err(NAME_REFUSED);
    if (!qemu_has_image(profile)) {
        auto examining = examine_stopped(profile);
        if (auto fine = co_await std::move(examining); !fine) co_return std::move(fine).take_error();
    }
    auto before = list_snapshots(profile);
    auto existing = co_await std::move(before);
    if (!existing) co_return std::move(existing).take_error();
    auto at = locate(*existing, snapshot);
    if (!at) co_return std::move(at).take_error();
    Snapshot entry = **at;
    const bool first = find_named(*existing, entry.name) == *at;
    common::Result<void> deleted = common::success();
    if (qemu_has_image(profile)) {
        if (!first && entry.id.empty())
            co_return common::err(common::fill(
                "QEMU cannot tell checkpoint '{}' apart from an earlier one of that name — it was not deleted",
                entry.name));
        auto task = delete_on_running(profile, entry, first);
        deleted = co_await std::move(task);
    } else {
        if (!first)
            co_return common::err(common::fill(
                "qemu-img can delete only the first checkpoint named '{}' — start the VM to delete this one, or "
                "delete the earlier one first",
                entry.name));
        auto task = on_image("-d", profile, entry.name);
        deleted = co_await std::move(task);
        if (deleted)
            if (auto store = vars_store(profile)) {
                auto deleting = on_store("-d", *store, entry.name, false);
                deleted = co_await std::move(deleting);
            }
    }
    if (!deleted) co_return std::move(deleted).take_error();
    auto listing = list_snapshots(profile);
    auto list = co_await std::move(listing);
    if (!list) co_return std::move(list).take_error();
    if (std::any_of(list->begin(), list->end(), [&](const Snapshot& s) { return is_entry(entry, s); }))
        co_return common::err(common::fill(
            "QEMU reported no error but checkpoint '{}' is still on the disk — it was not deleted", entry.name));
    co_return common::fill("Checkpoint '{}' deleted", entry.name);
}

tasks::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, std::string name) {
    Snapshot wanted;
    wanted.name = std::move(name);
    auto task = snapshot_delete(std::move(profile), std::move(wanted));
    co_return co_await std::move(task);
}

}  // namespace machines
