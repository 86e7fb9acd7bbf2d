#include "vm_profile/litter.hpp"

#include <algorithm>
#include <string_view>

#include "common/text.hpp"
#include "vm_profile/locations.hpp"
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

bool is_litter_name(LitterPlace place, std::string_view name) {
    switch (place) {
        case LitterPlace::Profiles: return is_profile_temporary(name);
        case LitterPlace::Runtime: return is_secret(name);
        case LitterPlace::Backups: return is_backup_temporary(name);
    }
    return false;
}

// A backup's claim that is still empty: its copy never finished, and a finished backup is never
// empty, so nothing real is ever picked.
bool is_empty_claim(LitterPlace place, const platform::FolderEntry& e) {
    return place == LitterPlace::Backups && e.size == 0 && is_backup_name(e.name);
}

void clear_in(LitterPlace place, const std::filesystem::path& dir) {
    for (const auto& name : litter_in(place, platform::list_folder(dir))) platform::remove_file_quietly(dir / common::path_from_utf8(name));
}

}  // namespace

std::vector<std::string> litter_in(LitterPlace place, const std::vector<platform::FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.kind == platform::FolderEntry::Kind::File && e.own && e.age > LITTER_AGE &&
            (is_litter_name(place, e.name) || is_empty_claim(place, e)))
            out.push_back(e.name);
    return out;
}

void clear_litter() {
    clear_in(LitterPlace::Profiles, profiles_dir());
    clear_in(LitterPlace::Runtime, qmp_runtime_dir());
    clear_in(LitterPlace::Backups, vm_dir() / "backups");
}

}  // namespace vm_profile
