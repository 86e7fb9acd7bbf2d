// The one SSH connection per host: the program's own OpenSSH control master, which every libvirt
// stream and console forward to that host goes through, and the check of the host's key against
// the user's known_hosts before anything is trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "remote/hosts.hpp"

namespace remote {

// Where the OpenSSH tools are run from; tests may point them elsewhere.
struct SshPrograms {
    std::filesystem::path ssh = "/usr/bin/ssh";
    std::filesystem::path keyscan = "/usr/bin/ssh-keyscan";
    std::filesystem::path keygen = "/usr/bin/ssh-keygen";
};
const SshPrograms& ssh_programs();

// The user's known_hosts and SSH configuration, under the home folder the program uses.
std::filesystem::path known_hosts_file();
std::optional<std::filesystem::path> user_ssh_config();

// The options every ssh run for the host carries: the user's configuration (or none), the
// known_hosts checked strictly, no prompts, the port and the key.
std::vector<std::string> connect_options(const HostEntry& e, const std::filesystem::path& known_hosts);

struct HostKeyCheck {
    enum class Kind { Known, Unknown, Changed, Failed };
    Kind kind = Kind::Failed;
    // Unknown and Changed: the host's keys as offered now, in known_hosts form, and their
    // fingerprints, one a line.
    std::string offered;
    std::string fingerprints;
    // Changed and Failed: why, in words for the user.
    std::string reason;
};
// Asks the host for its keys and compares them with known_hosts. Blocks up to about 10 s.
HostKeyCheck check_host_key(const HostEntry& e, const std::filesystem::path& known_hosts);
// Adds the offered keys the user accepted to known_hosts (created owner-only when missing).
common::Result<void> trust_host_key(const std::filesystem::path& known_hosts, const std::string& offered);

// The owner-only folder of control sockets and libvirt helper scripts.
std::filesystem::path ssh_runtime_dir();
common::Result<std::filesystem::path> control_socket_path(const HostEntry& e);

// A running control master. Dropping it ends the connection.
class Master {
public:
    // Connects (BatchMode: a key the agent or the file can give, or a refusal) and waits until
    // the master answers, at most `limit`.
    // `cancelled`, when given, is asked while waiting; true gives up at once.
    static common::Result<Master> start(const HostEntry& e, const std::filesystem::path& known_hosts,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20),
                                        const std::function<bool()>& cancelled = {});
    Master(Master&& o) noexcept
        : entry_(std::move(o.entry_)), socket_(std::move(o.socket_)), log_(std::move(o.log_)),
          child_(std::exchange(o.child_, std::nullopt)) {}
    Master& operator=(Master&&) = delete;
    ~Master();

    bool alive();
    const std::filesystem::path& socket() const { return socket_; }
    const HostEntry& entry() const { return entry_; }
    // Arguments that run a command through this connection only: never a second connection,
    // even when the master is gone (the proxy command of a fresh connection always fails).
    std::vector<std::string> mux_args() const;
    // Forwards a free loopback port of this computer to host:port as the remote host sees it;
    // the local port.
    common::Result<std::uint16_t> forward(const std::string& remote_host, std::uint16_t remote_port);
    common::Result<void> cancel_forward(std::uint16_t local_port, const std::string& remote_host,
                                        std::uint16_t remote_port);
    // The libvirt transport: an owner-only script that runs virt-ssh-helper on the host through
    // this connection, and the URI naming it.
    common::Result<std::string> libvirt_uri();
    // Ends the connection now.
    void stop();

private:
    Master(HostEntry e, std::filesystem::path socket, std::filesystem::path log, platform::Child child)
        : entry_(std::move(e)), socket_(std::move(socket)), log_(std::move(log)), child_(std::move(child)) {}
    HostEntry entry_;
    std::filesystem::path socket_;
    std::filesystem::path log_;
    std::optional<platform::Child> child_;
};

// Quotes a word for the POSIX shell.
std::string shell_quote(const std::string& s);

}  // namespace remote
