#include "vm_profile/litter.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>

#include "common/text.hpp"
#include "platform/new_file.hpp"
#include "platform/random.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace vm_profile {
namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The characters a machine's name may have; a backup's name adds only digits and dashes to it.
bool is_name(std::string_view s) { return name_characters_ok(s); }

// Takes `prefix` off the front of `s`, or says it is not there.
bool take_prefix(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

bool take_suffix(std::string_view& s, std::string_view suffix) {
    if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
    s.remove_suffix(suffix.size());
    return true;
}

// The last `n` characters, all of `kind`, taken off the end.
bool take_tail(std::string_view& s, std::size_t n, bool (*kind)(char)) {
    if (s.size() < n || !std::all_of(s.end() - n, s.end(), kind)) return false;
    s.remove_suffix(n);
    return true;
}

// mkostemp's six letters and digits on POSIX, eight hex digits on Windows.
bool is_profile_temporary(std::string_view s) {
    if (!take_prefix(s, ".")) return false;
    std::string_view six = s, eight = s;
    return (take_tail(six, 6, is_alnum) && take_suffix(six, ".json.") && is_name(six)) ||
           (take_tail(eight, 8, is_hex) && take_suffix(eight, ".json.") && is_name(eight));
}

bool is_secret(std::string_view s) {
    std::string_view spice = s, viewer = s;
    return (take_prefix(spice, "vandry-spice-secret-") && take_suffix(spice, ".txt") && is_name(spice)) ||
           (take_prefix(viewer, "vandry-") && take_suffix(viewer, ".vv") && is_name(viewer));
}

// A UEFI machine's backup has its variable store beside it: "{backup stem}.vars.qcow2".
bool take_vars(std::string_view& s) {
    (void)take_suffix(s, ".vars");
    return true;
}

bool is_backup_temporary(std::string_view s) {
    return take_prefix(s, ".") && take_suffix(s, ".partial") && take_tail(s, 8, is_hex) &&
           take_suffix(s, ".qcow2.") && take_vars(s) && is_name(s);
}

bool is_digits(char c) { return c >= '0' && c <= '9'; }

// Takes "-{digits}" off the end.
bool take_dash_number(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_digits(s[s.size() - 1 - n])) ++n;
    return n > 0 && take_tail(s, n, is_digits) && take_suffix(s, "-");
}

// "{machine}-{seconds}.qcow2" or "{machine}-{seconds}-{n}.qcow2": a backup's name, claimed empty
// before its data arrives.
bool is_backup_name(std::string_view s) {
    return take_suffix(s, ".qcow2") && take_vars(s) && take_dash_number(s) && is_name(s);
}

// "{name}.qcow2" or "{name}.vars.qcow2": a machine's disk or store as the program names them.
bool is_machine_file(std::string_view s) { return take_suffix(s, ".qcow2") && take_vars(s) && is_name(s); }

// ".{file}.restoring-{n}": a restore's copy beside the file it replaces.
bool is_restoring(std::string_view s, const std::function<bool(std::string_view)>& of) {
    return take_prefix(s, ".") && take_dash_number(s) && take_suffix(s, ".restoring") && of(s);
}

// ".{file}.{8 hex}.partial": a copy's temporary beside the name it is meant for.
bool is_partial(std::string_view s, const std::function<bool(std::string_view)>& of) {
    return take_prefix(s, ".") && take_suffix(s, ".partial") && take_tail(s, 8, is_hex) && take_suffix(s, ".") && of(s);
}

bool is_machines_litter(std::string_view s) {
    auto restoring = [](std::string_view f) { return is_restoring(f, is_machine_file); };
    return restoring(s) || is_partial(s, is_machine_file) || is_partial(s, restoring);
}

bool is_litter_name(LitterPlace place, std::string_view name) {
    switch (place) {
        case LitterPlace::Profiles: return is_profile_temporary(name);
        case LitterPlace::Runtime: return is_secret(name);
        case LitterPlace::Backups: return is_backup_temporary(name);
        case LitterPlace::Machines: return is_machines_litter(name);
    }
    return false;
}

// A claim that is still empty: its copy never finished, and a finished image is never empty, so
// nothing real is ever picked.
bool is_empty_claim(LitterPlace place, const platform::FolderEntry& e) {
    if (e.size != 0) return false;
    if (place == LitterPlace::Backups) return is_backup_name(e.name);
    if (place == LitterPlace::Machines) return is_machine_file(e.name);
    return false;
}

bool removable(const platform::FolderEntry& e) {
    return e.kind == platform::FolderEntry::Kind::File && e.own && e.age > LITTER_AGE;
}

void remove_names(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) platform::remove_file_quietly(dir / common::path_from_utf8(name));
}

void clear_in(LitterPlace place, const std::filesystem::path& dir, const std::set<std::string>& keep = {}) {
    remove_names(dir, litter_in(place, platform::list_folder(dir), keep));
}

// The files each folder holds for the profiles: their disks and UEFI variable stores.
std::map<std::filesystem::path, std::set<std::string>> machine_files_by_folder() {
    std::map<std::filesystem::path, std::set<std::string>> out;
    for (const auto& p : list()) {
        auto& files = out[p.qcow2_path.parent_path().lexically_normal()];
        files.insert(common::path_text(p.qcow2_path.filename()));
        files.insert(common::path_text(firmware_vars_path(p).filename()));
    }
    return out;
}

}  // namespace

std::vector<std::string> litter_in(LitterPlace place, const std::vector<platform::FolderEntry>& entries,
                                   const std::set<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (removable(e) && (is_litter_name(place, e.name) || (is_empty_claim(place, e) && !keep.contains(e.name))))
            out.push_back(e.name);
    return out;
}

std::vector<std::string> restore_litter_in(const std::vector<platform::FolderEntry>& entries,
                                           const std::set<std::string>& files) {
    auto named = [&](std::string_view f) { return files.contains(std::string(f)); };
    auto restoring = [&](std::string_view f) { return is_restoring(f, named); };
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (removable(e) && (restoring(e.name) || is_partial(e.name, restoring))) out.push_back(e.name);
    return out;
}

void clear_litter() {
    clear_in(LitterPlace::Profiles, profiles_dir());
    clear_in(LitterPlace::Runtime, qmp_runtime_dir());
    clear_in(LitterPlace::Backups, vm_dir() / "backups");
    auto folders = machine_files_by_folder();
    const auto machines = vm_dir().lexically_normal();
    clear_in(LitterPlace::Machines, machines, folders[machines]);
    for (const auto& [dir, files] : folders)
        if (dir != machines) remove_names(dir, restore_litter_in(platform::list_folder(dir), files));
}

common::Result<std::filesystem::path> claim_partial_beside(const std::filesystem::path& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t tag = 0;
        platform::random_bytes(&tag, sizeof tag);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(tag));
        auto name = target.parent_path() /
                    common::path_from_utf8(common::fill(".{}.{}.partial", common::path_text(target.filename()), hex));
        auto made = platform::create_new_file(name);
        if (made) return name;
        if (!platform::name_taken(name)) return std::move(made).take_error();
    }
    return common::err(common::fill("every temporary name beside {} is taken", common::path_text(target)));
}

}  // namespace vm_profile
