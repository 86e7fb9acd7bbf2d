// Remote hosts the user added: an SSH destination and which libvirt daemon to reach there. They are
// kept in their own owner-only file in the machines folder, never in a machine's profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace remote {

enum class Daemon { System, Session };

struct HostEntry {
    std::string user;
    std::string host;
    std::uint16_t port = 22;
    // None: the keys the user's SSH agent offers.
    std::optional<std::filesystem::path> key_file;
    Daemon daemon = Daemon::Session;

    std::string destination() const { return user + "@" + host; }
    // What the tree shows: user@host, the port when it is not 22, and the daemon.
    std::string label() const;
    // Unique per host and daemon; the key of everything the program keeps about the host.
    std::string id() const;
    // The daemon's URI on the host itself, as virt-ssh-helper takes it.
    std::string libvirt_uri() const;
    // How known_hosts names the host ("host", or "[host]:port" off port 22).
    std::string known_hosts_name() const;
    bool operator==(const HostEntry&) const = default;
};

// Reads the Add Host form: "user@host" and an optional port. Names that SSH or a shell could take
// for options or syntax are refused with the reason.
common::Result<HostEntry> parse_destination(std::string_view destination, std::string_view port_text);
common::Result<void> validate(const HostEntry& e);

// hosts.json in the machines folder.
std::filesystem::path hosts_file();
// No file is no hosts; a file that does not parse or holds a refused entry is an error.
common::Result<std::vector<HostEntry>> load_hosts(const std::filesystem::path& file);
common::Result<void> save_hosts(const std::filesystem::path& file, const std::vector<HostEntry>& hosts);

}  // namespace remote
