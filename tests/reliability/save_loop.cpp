// Saves one profile over and over, each time with different notes, until it is killed. The fault
// tests kill it at random moments to prove a save never leaves a torn file behind.
#include <cstdio>
#include <string>

#include "vm_profile/store.hpp"

int main() {
    vm_profile::VmProfile p;
    p.name = "victim";
    p.qcow2_path = "/vm/victim.qcow2";
    p.ram_mb = 1024;
    p.cpus = 1;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    for (unsigned k = 0;; ++k) {
        p.notes.assign(256 * 1024, static_cast<char>('a' + k % 26));
        p.local_tcp_hostfwds.assign(k % 50, static_cast<std::uint16_t>(k));
        if (auto saved = vm_profile::save(p); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
}
