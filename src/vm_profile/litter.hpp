// Files the program leaves behind when it is killed: hidden temporaries of profile saves, backup,
// clone, import and restore copies, names claimed empty for a copy that never arrived, and
// password files meant to live seconds. They are cleared at start-up by their
// exact names, once they are old enough that no save, copy or start in progress still owns them.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/secure_files.hpp"

namespace vm_profile {

// Younger files may belong to a save, copy or start that is still going on.
inline constexpr std::chrono::seconds LITTER_AGE{60};

enum class LitterPlace {
    Profiles,  // ".{name}.json.XXXXXX": a profile save's temporary
    Runtime,   // "vandry-spice-secret-{name}.txt" and "vandry-{name}.vv": passwords for QEMU and the viewer
    Backups,   // ".{backup}.qcow2.{8 hex}.partial": a backup copy's temporary (offline or live);
               // and "{backup}.qcow2" while still empty: the name a backup claimed and never filled
    Machines,  // ".{name}.qcow2.{8 hex}.partial" (and ".vars.qcow2"): a clone's or import's copy;
               // ".{file}.restoring-{n}" and its own ".….{8 hex}.partial": a restore's copy; and
               // "{name}.qcow2" or "{name}.vars.qcow2" while still empty: a clone's or import's claim
};

// The names among the entries that are our own left-overs in that folder: regular files of the
// current account, older than LITTER_AGE, named exactly as the program names them. Links,
// folders and every other name are never picked.
// `keep` names files a profile uses, never picked however empty.
std::vector<std::string> litter_in(LitterPlace place, const std::vector<platform::FolderEntry>& entries,
                                   const std::set<std::string>& keep = {});

// In a folder of machines' disks outside the machines folder, only a restore's temporaries of the
// files named (the disks and stores that profiles keep there) are left-overs.
std::vector<std::string> restore_litter_in(const std::vector<platform::FolderEntry>& entries,
                                           const std::set<std::string>& files);

// Removes the left-overs from the profiles, runtime, machines and backups folders, and from
// every folder that holds a machine's disk. Only the copy that holds
// the single-instance claim may call it, before it writes anything.
void clear_litter();

// Claims ".{file name}.{8 hex}.partial" beside `target`, empty and owner-only: the temporary a
// copy fills before it takes the target's name, under the name the start-up clean-up knows.
common::Result<std::filesystem::path> claim_partial_beside(const std::filesystem::path& target);

}  // namespace vm_profile
