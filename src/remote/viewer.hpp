// A remote machine's console: its SPICE or VNC display reached only through the host's one SSH
// connection, with a one-time password set through libvirt for each open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "remote/libvirt.hpp"
#include "remote/ssh.hpp"

namespace remote {

// The graphics' address as seen on the host: its own loopback when the display listens on every
// address or on none in particular, else the address it listens on (reached from the host's side
// of the tunnel, never from here).
std::string tunnel_target(const Graphics& g);

// The viewer's connection file. The title comes from the host (the domain's name), so nothing in
// it can start a line of its own and point the viewer elsewhere.
std::string viewer_file_text(const std::string& type, std::uint16_t port, const std::string& password,
                             const std::string& title);

// Sets a fresh password, forwards a local loopback port to the display and starts the viewer on
// it; "Viewer opened" once the viewer is connected through the tunnel (at most 10 s), else why not.
// A later open of the same machine closes the earlier viewer and its forward.
common::Outcome open_viewer(Libvirt& lv, Master& master, const std::string& domain,
                            const std::filesystem::path& viewer_program);

// Closes every viewer the program opened on the host's machines (the host is being removed).
void close_viewers(const std::string& host_id);

}  // namespace remote
