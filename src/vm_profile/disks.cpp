/*
 * Tells whether paths lead to the same disk by comparing identities instead of text. A reachable
 * file is identified by device and inode, anything else by its path with links resolved by hand.
 * Identities are read from the file system on each call, so an answer can change as files or links
 * come and go.
 */
#include "vm_profile/disks.hpp"

#include <iterator>
#include <system_error>

#include "platform/files.hpp"

namespace vm_profile {
namespace {

namespace fs = std::filesystem;

// Enough for any honest chain; a loop of links ends here instead of spinning.
constexpr int MAX_LINK_HOPS = 40;

// The path walked component by component from the root, each symbolic link replaced by its
// target as it is met, so a link whose target does not exist yet still leads to that target.
fs::path spelled_out(const fs::path& disk) {
    std::error_code ec;
    fs::path todo = fs::absolute(disk, ec);
    if (ec) todo = disk;
    // Each link followed restarts the walk from the root with the rewritten path. After 40 of
    // them, further links are kept as ordinary components, so the walk ends.
    for (int hops = 0;; ++hops) {
        const fs::path rel = todo.relative_path();
        fs::path at = todo.root_path();
        bool followed = false;
        for (auto it = rel.begin(); it != rel.end() && !followed; ++it) {
            if (it->empty() || *it == ".") continue;
            if (*it == "..") {
                // `at` has its links resolved already, so this is the parent of the link's target.
                // With /a/l leading to /b/c, "/a/l/../x" becomes "/b/c/../x" and then "/b/x".
                at = at.parent_path();
                continue;
            }
            fs::path next = at / *it;
            if (hops < MAX_LINK_HOPS && fs::is_symlink(fs::symlink_status(next, ec))) {
                if (auto target = fs::read_symlink(next, ec); !ec) {
                    // A relative target starts from the folder holding the link, which is `at`.
                    fs::path rest = target.is_absolute() ? target : at / target;
                    for (auto after = std::next(it); after != rel.end(); ++after) rest /= *after;
                    todo = std::move(rest);
                    followed = true;
                    continue;
                }
            }
            at = std::move(next);
        }
        if (!followed) return at;
    }
}

}  // namespace

DiskIdentity disk_identity(const fs::path& disk) {
    if (auto sig = platform::file_signature(disk)) return {std::pair{sig->device, sig->inode}, {}};
    return {std::nullopt, spelled_out(disk)};
}

bool same_disk(const fs::path& a, const fs::path& b) { return disk_identity(a) == disk_identity(b); }

std::map<std::string, std::vector<std::string>, std::less<>> shared_disks(const std::vector<VmProfile>& profiles) {
    // Worked out once per profile, so the pairwise comparison below does not go back to the file
    // system.
    std::vector<DiskIdentity> ids;
    ids.reserve(profiles.size());
    for (const auto& p : profiles) ids.push_back(disk_identity(p.qcow2_path));
    // Both orders of a pair are compared, so each side gets its entry: a, b and c on one disk give
    // a the list b, c. Profiles with equal names are not reported against each other.
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        for (std::size_t j = 0; j < profiles.size(); ++j)
            if (i != j && profiles[i].name != profiles[j].name && ids[i] == ids[j])
                out[profiles[i].name].push_back(profiles[j].name);
    return out;
}

std::optional<std::string> disk_user(const std::vector<VmProfile>& profiles, const fs::path& disk,
                                     std::string_view name) {
    const auto id = disk_identity(disk);
    for (const auto& p : profiles)
        if (p.name != name && disk_identity(p.qcow2_path) == id) return p.name;
    return std::nullopt;
}

}  // namespace vm_profile
