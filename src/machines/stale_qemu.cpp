#include "machines/stale_qemu.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "machines/registry.hpp"
#include "vm_profile/disks.hpp"
#include "vm_profile/locations.hpp"

namespace machines {
namespace {

// One value of an option list, up to the next lone comma; ",," stands for a comma.
std::string_view read_value(std::string_view& s, std::string& out) {
    out.clear();
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        if (s[i] != ',') {
            out.push_back(s[i]);
        } else if (i + 1 < s.size() && s[i + 1] == ',') {
            out.push_back(',');
            ++i;
        } else {
            break;
        }
    }
    s.remove_prefix(std::min(s.size(), i + 1));
    return out;
}

using DiskFile = std::optional<platform::FileSignature>;

bool same_file(const DiskFile& a, const DiskFile& b) {
    return a && b && a->device == b->device && a->inode == b->inode;
}

// Where a drive value leads, when it can be told from here: an absolute path (a relative one is
// relative to QEMU's own folder), not an option.
DiskFile file_of(std::string_view value) {
    auto path = common::path_from_utf8(value);
    if (value.empty() || !path.is_absolute()) return std::nullopt;
    return platform::file_signature(path);
}

bool is_drive_option(std::string_view arg) { return arg == "-drive" || arg == "--drive"; }

bool is_hd_option(std::string_view arg) {
    if (arg.starts_with("--")) arg.remove_prefix(1);
    return arg == "-hda" || arg == "-hdb" || arg == "-hdc" || arg == "-hdd";
}

// The disk files a QEMU opens: the file= of every -drive and the -hda..-hdd shorthands for one.
// Nothing else on its command line is looked at, least of all stat'ed.
std::vector<std::string> drive_files(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (is_drive_option(args[i])) {
            if (auto value = option_value(args[i + 1], "file"); value && !value->empty()) out.push_back(*value);
        } else if (is_hd_option(args[i]) && !args[i + 1].empty()) {
            out.push_back(args[i + 1]);
        }
    }
    return out;
}

// Spelled alike, or, when the disk exists, the same file by another way there.
bool same_path(std::string_view a, const std::filesystem::path& disk, const DiskFile& file) {
    if (a.empty()) return false;
    if (common::path_from_utf8(a).lexically_normal() == disk.lexically_normal()) return true;
    return file && same_file(file_of(a), file);
}

bool runs_file(const std::vector<std::string>& args, const std::filesystem::path& disk, const DiskFile& file) {
    for (const auto& value : drive_files(args))
        if (same_path(value, disk, file)) return true;
    return false;
}

// The value of the last of these options, none when it is not given.
std::optional<std::string_view> last_value(const std::vector<std::string>& args, std::string_view option) {
    std::optional<std::string_view> found;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option || (args[i].size() > 1 && args[i][0] == '-' && args[i].substr(1) == option))
            found = args[i + 1];
    return found;
}

// The monitor socket of "-qmp unix:PATH,server=on,...".
std::optional<std::filesystem::path> qmp_socket_of(const std::vector<std::string>& args) {
    auto value = last_value(args, "-qmp");
    if (!value || !value->starts_with("unix:")) return std::nullopt;
    std::string_view rest = value->substr(5);
    std::string path;
    read_value(rest, path);
    return common::path_from_utf8(path);
}

const char* doing_word(VmStatus::Kind k) {
    switch (k) {
        case VmStatus::Kind::Starting: return "starting";
        case VmStatus::Kind::ShuttingDown: return "shutting down";
        default: return "running";
    }
}

std::string in_use_text(const std::string& machine, const std::string& user, const char* doing) {
    return common::fill("{}'s disk is in use by {}, which is {}", machine, user, doing);
}

// The disks of launches under way, from the look at the other machines until QEMU runs.
struct Claims {
    std::mutex m;
    std::uint64_t next_id = 1;
    struct Entry {
        std::uint64_t id;
        vm_profile::DiskIdentity disk;
        std::string machine;
    };
    std::vector<Entry> entries;
};

Claims& claims() {
    static auto* c = new Claims;  // launches run on any worker thread for the life of the process
    return *c;
}

void give_back(std::uint64_t id) {
    if (id == 0) return;
    auto& c = claims();
    std::lock_guard lock(c.m);
    std::erase_if(c.entries, [&](const Claims::Entry& e) { return e.id == id; });
}

// Why another machine has the disk now, or none.
std::optional<std::string> other_user(const vm_profile::VmProfile& profile,
                                      const std::vector<vm_profile::VmProfile>& profiles,
                                      const vm_profile::DiskIdentity& disk) {
    for (const auto& other : profiles) {
        if (other.name == profile.name || vm_profile::disk_identity(other.qcow2_path) != disk) continue;
        auto kind = current_status(other.name).kind;
        if (kind == VmStatus::Kind::Running || kind == VmStatus::Kind::ShuttingDown)
            return in_use_text(profile.name, other.name, doing_word(kind));
    }
    auto qemus = system_qemus();
    auto held = held_qemus(&shared_for(profile.name));
    for (auto* q : qemus_on_disk(qemus, profile.qcow2_path)) {
        auto owner = qemu_owner(q->args, profiles, profile.qcow2_path);
        bool held_elsewhere = std::find(held.begin(), held.end(), q->pid) != held.end();
        if (owner == profile.name && !held_elsewhere) continue;
        std::string user = owner && *owner != profile.name ? *owner : qemu_guest_name(q->args).value_or("");
        if (user.empty() || user == profile.name) user = common::fill("another machine (QEMU process {})", q->pid);
        return in_use_text(profile.name, user, "running");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> option_value(std::string_view options, std::string_view key) {
    std::optional<std::string> found;
    std::string value;
    while (!options.empty()) {
        // QEMU reads a name up to "=" or ","; a name without "=" is a flag and carries no value.
        auto end = options.find_first_of("=,");
        if (end == std::string_view::npos || options[end] == ',') {
            options.remove_prefix(end == std::string_view::npos ? options.size() : end + 1);
            continue;
        }
        auto name = options.substr(0, end);
        options.remove_prefix(end + 1);
        read_value(options, value);
        if (name == key) found = value;
    }
    return found;
}

bool runs_disk(const std::vector<std::string>& args, const std::filesystem::path& disk) {
    return runs_file(args, disk, platform::file_signature(disk));
}

std::optional<std::uint32_t> qemu_ram_mb(const std::vector<std::string>& args) {
    auto value = last_value(args, "-m");
    if (!value || value->empty() || value->size() > 7) return std::nullopt;
    std::uint32_t mb = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        mb = mb * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return mb;
}

std::optional<std::string> qemu_accel(const std::vector<std::string>& args) {
    auto value = last_value(args, "-accel");
    if (!value) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> qemu_guest_name(const std::vector<std::string>& args) {
    auto value = last_value(args, "-name");
    if (!value) return std::nullopt;
    // "-name NAME[,process=...]": the first item is the guest name unless it is spelled guest=NAME.
    std::string_view rest = *value;
    std::string first;
    read_value(rest, first);
    if (first.find('=') == std::string::npos) return first;
    return option_value(*value, "guest");
}

std::optional<std::string> qemu_owner(const std::vector<std::string>& args,
                                      const std::vector<vm_profile::VmProfile>& profiles,
                                      const std::filesystem::path& disk) {
    if (auto guest = qemu_guest_name(args))
        for (const auto& p : profiles)
            if (p.name == *guest) return p.name;
    if (auto socket = qmp_socket_of(args))
        for (const auto& p : profiles) {
            auto own = vm_profile::qmp_socket_path(p.name);
            if (own && own->lexically_normal() == socket->lexically_normal()) return p.name;
        }
    // Started by another tool: the name order is the one thing every scan and launch sees alike.
    const auto id = vm_profile::disk_identity(disk);
    std::optional<std::string> first;
    for (const auto& p : profiles)
        if ((!first || p.name < *first) && vm_profile::disk_identity(p.qcow2_path) == id) first = p.name;
    return first;
}

std::optional<std::string> own_machine_of(const std::vector<std::string>& args) {
    auto guest = qemu_guest_name(args);
    auto socket = qmp_socket_of(args);
    if (!guest || !socket) return std::nullopt;
    auto own = vm_profile::qmp_socket_path(*guest);
    if (!own || own->lexically_normal() != socket->lexically_normal()) return std::nullopt;
    return guest;
}

bool is_system_qemu(const platform::ProcessInfo& p) {
    return p.exe && *p.exe == tools::fixed_path(tools::Tool::QemuSystem);
}

std::vector<platform::ProcessInfo> system_qemus() {
    return platform::processes_of(tools::fixed_path(tools::Tool::QemuSystem));
}

DriveIndex::DriveIndex(const std::vector<platform::ProcessInfo>& qemus) {
    for (const auto& q : qemus) {
        if (!is_system_qemu(q)) continue;
        for (const auto& value : drive_files(q.args))
            entries_.push_back({&q, common::path_from_utf8(value).lexically_normal(), file_of(value)});
    }
}

std::vector<const platform::ProcessInfo*> DriveIndex::on_disk(const std::filesystem::path& disk) const {
    std::vector<const platform::ProcessInfo*> out;
    if (entries_.empty()) return out;  // no drive anywhere: not even the disk is looked at
    const auto spelled = disk.lexically_normal();
    const auto file = platform::file_signature(disk);
    for (const auto& e : entries_)
        if ((e.spelled == spelled || same_file(e.file, file)) && std::find(out.begin(), out.end(), e.qemu) == out.end())
            out.push_back(e.qemu);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    return out;
}

std::vector<const platform::ProcessInfo*> qemus_on_disk(const std::vector<platform::ProcessInfo>& qemus,
                                                        const std::filesystem::path& disk) {
    return DriveIndex(qemus).on_disk(disk);
}

std::vector<platform::Pid> held_qemus(const VmShared* except) {
    std::vector<platform::Pid> out;
    for (auto* vm : all_records()) {
        if (vm == except) continue;
        {
            auto child = vm->child.lock();
            if (child->has_value()) {
                auto ended = (*child)->try_wait();
                if (ended && !ended->has_value()) out.push_back((*child)->id());
            }
        }
        if (auto pid = vm->adopted_pid.get()) out.push_back(*pid);
    }
    return out;
}

DiskClaim::DiskClaim(DiskClaim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

DiskClaim& DiskClaim::operator=(DiskClaim&& other) noexcept {
    if (this != &other) {
        give_back(id_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

DiskClaim::~DiskClaim() { give_back(id_); }

common::Result<DiskClaim> claim_disk(const vm_profile::VmProfile& profile,
                                     const std::vector<vm_profile::VmProfile>& profiles) {
    const auto disk = vm_profile::disk_identity(profile.qcow2_path);
    auto& c = claims();
    // The look at the other machines and the claim are one step, or two launches on one disk could
    // each find the other not yet running.
    std::lock_guard lock(c.m);
    for (const auto& e : c.entries)
        if (e.machine != profile.name && e.disk == disk)
            return common::err(in_use_text(profile.name, e.machine, "starting"));
    if (auto why = other_user(profile, profiles, disk)) return common::err(*why);
    c.entries.push_back({c.next_id, disk, profile.name});
    return DiskClaim(c.next_id++);
}

tasks::Task<std::size_t> kill_stale_orphan(vm_profile::VmProfile profile,
                                             std::vector<vm_profile::VmProfile> profiles) {
    auto qemus = system_qemus();
    auto held = held_qemus(&shared_for(profile.name));
    std::size_t killed = 0;
    for (auto* q : qemus_on_disk(qemus, profile.qcow2_path)) {
        // A kill is kept for what is surely a left-over: a QEMU reaching the disk by another
        // spelling was started some other way, and QEMU's own lock refusal then says so.
        if (!runs_file(q->args, profile.qcow2_path, std::nullopt)) continue;
        // Another machine's QEMU is never a left-over of this one, whatever disk they share.
        if (std::find(held.begin(), held.end(), q->pid) != held.end()) continue;
        if (qemu_owner(q->args, profiles, profile.qcow2_path) != profile.name) continue;
        (void)platform::kill_process(q->pid);
        ++killed;
    }
    if (killed > 0) (void)co_await wait_for_disk_release(profile.qcow2_path);
    co_return killed;
}

tasks::Task<bool> wait_for_disk_release(std::filesystem::path disk, int attempts, std::chrono::milliseconds pause) {
    for (int i = 0; i < attempts; ++i) {
        if (platform::can_open_exclusively(disk)) co_return true;
        co_await tasks::sleep_for(pause);
    }
    co_return false;
}

}  // namespace machines
