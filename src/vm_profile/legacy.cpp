#include "vm_profile/legacy.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace vm_profile {
namespace {

// Any entry counts, a dangling link or a file that does not parse included; none when the
// question itself failed.
std::optional<bool> entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    if (ec && st.type() != std::filesystem::file_type::not_found) return std::nullopt;
    return std::filesystem::exists(st);
}

void remember_import() {
    (void)platform::replace_file_atomically(legacy_import_marker(),
                                            "The machine corvane-host had its profile imported, or already had one.\n"
                                            "While this file exists it is not imported again.\n");
}

}  // namespace

VmProfile legacy_profile() {
    VmProfile p;
    p.name = LEGACY_NAME;
    p.qcow2_path = vm_dir() / "corvane-host.qcow2";
    p.ram_mb = 4096;
    p.cpus = 2;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    p.extra_udp_hostfwds = {4434, 4435, 4436, 4437};
    p.cpu_model = "qemu64";
    p.notes = "Imported from the pre-existing hand-launched session.";
    return p;
}

std::filesystem::path legacy_import_marker() { return vm_dir() / ".corvane-host-imported"; }

void import_legacy_machine() {
    if (entry_exists(legacy_import_marker()).value_or(true)) return;
    auto profile = entry_exists(profile_path(LEGACY_NAME));
    if (!profile) return;
    if (*profile) {
        // The user's own profile of that name, readable or not: the import has nothing left to do,
        // and a later deletion of that profile must not bring the machine back.
        remember_import();
        return;
    }
    auto p = legacy_profile();
    if (!entry_exists(p.qcow2_path).value_or(false)) return;  // the image may still come
    if (save(p)) remember_import();
}

}  // namespace vm_profile
