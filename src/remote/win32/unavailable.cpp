// The Windows build has no libvirt client library: remote hosts are not offered there, and these
// answer any call that is made anyway with the reason.
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "remote/libvirt.hpp"
#include "remote/ssh.hpp"
#include "vm_profile/locations.hpp"

namespace remote {

namespace {
const char* WHY = "Remote hosts need libvirt's client library, which the Windows build of Vandry does not have";
}

void keep_broken_pipes_from_ending_the_program() {}
common::Result<std::unique_ptr<Libvirt>> Libvirt::open(const std::string&) { return common::err(WHY); }

const SshPrograms& ssh_programs() {
    static const SshPrograms p;
    return p;
}
std::filesystem::path known_hosts_file() { return platform::user_base_dir() / ".ssh" / "known_hosts"; }
std::optional<std::filesystem::path> user_ssh_config() { return std::nullopt; }
std::vector<std::string> connect_options(const HostEntry&, const std::filesystem::path&) { return {}; }
HostKeyCheck check_host_key(const HostEntry&, const std::filesystem::path&) {
    HostKeyCheck r;
    r.reason = WHY;
    return r;
}
common::Result<void> trust_host_key(const std::filesystem::path&, const std::string&) { return common::err(WHY); }
std::filesystem::path ssh_runtime_dir() { return vm_profile::qmp_runtime_dir().parent_path() / "ssh"; }
common::Result<std::filesystem::path> control_socket_path(const HostEntry&) { return common::err(WHY); }
common::Result<Master> Master::start(const HostEntry&, const std::filesystem::path&, std::chrono::milliseconds,
                                     const std::function<bool()>&) {
    return common::err(WHY);
}
Master::~Master() = default;
void Master::stop() {}
bool Master::alive() { return false; }
std::vector<std::string> Master::mux_args() const { return {}; }
common::Result<std::uint16_t> Master::forward(const std::string&, std::uint16_t) { return common::err(WHY); }
common::Result<void> Master::cancel_forward(std::uint16_t, const std::string&, std::uint16_t) {
    return common::err(WHY);
}
common::Result<std::string> Master::libvirt_uri() { return common::err(WHY); }
std::string shell_quote(const std::string& s) { return s; }

}  // namespace remote

#include "remote/viewer.hpp"
namespace remote {
std::string tunnel_target(const Graphics&) { return "127.0.0.1"; }
std::string viewer_file_text(const std::string&, std::uint16_t, const std::string&, const std::string&) { return ""; }
common::Outcome open_viewer(Libvirt&, Master&, const std::string&, const std::filesystem::path&) {
    return common::err(WHY);
}
void close_viewers(const std::string&) {}
}  // namespace remote
