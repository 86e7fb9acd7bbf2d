// A real remote host on this machine: a private sshd on a free loopback port with its own host key
// and a key made for the test, and the test account's libvirt session daemon behind it (spawned on
// demand by virt-ssh-helper). Domains run under software emulation. Made once per test program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "remote/hosts.hpp"

namespace remote_testing {

inline constexpr const char* ACCOUNT = "vandry-remote";

class RemoteHost {
public:
    // The shared host, started on first use; none (with the reason in skip_reason) where this
    // machine lacks what it needs.
    static RemoteHost* get();
    static std::string skip_reason();

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& user_key() const { return user_key_; }
    // The host key line as known_hosts holds it.
    std::string host_key_line() const;
    remote::HostEntry entry() const;

    // Runs virsh on the host over its own short SSH connection (not the program's).
    std::string virsh(const std::string& args, bool* ok = nullptr);
    // A domain booting the GRUB rescue ISO, with a small qcow2 disk; or the guest that powers off
    // on the ACPI button.
    void define_domain(const std::string& name, bool acpi_guest = false);
    void undefine_all();
    // Established TCP connections to the sshd right now.
    int ssh_connections() const;
    // Ends the sshd and every session it serves, as a crash of the host's SSH would.
    void kill_sshd();
    void start_sshd();
    void stop();

private:
    bool set_up(std::string& why);
    std::filesystem::path dir_;
    std::filesystem::path user_key_;
    std::uint16_t port_ = 0;
    std::optional<platform::Child> sshd_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace remote_testing
