// Files the program leaves behind when it is killed: hidden temporaries of profile saves and
// backup copies, and password files meant to live seconds. They are cleared at start-up by their
// exact names, once they are old enough that no save, copy or start in progress still owns them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/secure_files.hpp"

namespace vm_profile {

// Younger files may belong to a save, copy or start that is still going on.
inline constexpr std::chrono::seconds LITTER_AGE{60};

enum class LitterPlace {
    Profiles,  // ".{name}.json.XXXXXX": a profile save's temporary
    Runtime,   // "vandry-spice-secret-{name}.txt" and "vandry-{name}.vv": passwords for QEMU and the viewer
    Backups,   // ".{backup}.qcow2.{8 hex}.partial": a backup copy's temporary (offline or live);
               // and "{backup}.qcow2" while still empty: the name a backup claimed and never filled
};

// The names among the entries that are our own left-overs in that folder: regular files of the
// current account, older than LITTER_AGE, named exactly as the program names them. Links,
// folders and every other name are never picked.
std::vector<std::string> litter_in(LitterPlace place, const std::vector<platform::FolderEntry>& entries);

// Removes the left-overs from the profiles, runtime and backups folders. Only the copy that holds
// the single-instance claim may call it, before it writes anything.
void clear_litter();

}  // namespace vm_profile
