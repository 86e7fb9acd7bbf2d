#include "remote/viewer.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"

namespace remote {
namespace {

struct OpenViewer {
    std::optional<platform::Child> child;
    std::uint16_t local_port = 0;
    std::string target;
    std::uint16_t remote_port = 0;
};

std::mutex g_m;
std::map<std::string, OpenViewer> g_viewers;  // by host id and domain

std::string mint_password(std::size_t length) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += ALPHABET[platform::random_below(62)];
    return s;
}

// True when something on this computer holds a connection to the forwarded port: the viewer
// inside the tunnel (the kernel's table, so no tool is needed).
bool connected_to(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string slot, local, remote_addr, state;
            w >> slot >> local >> remote_addr >> state;
            auto colon = remote_addr.rfind(':');
            if (colon == std::string::npos || state != "01") continue;
            if (std::stoul(remote_addr.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

void close_one(OpenViewer& v, Master* master) {
    if (v.child) {
        (void)v.child->terminate();
        (void)v.child->wait();
        v.child.reset();
    }
    if (master && v.local_port) (void)master->cancel_forward(v.local_port, v.target, v.remote_port);
}

}  // namespace

std::string viewer_file_text(const std::string& type, std::uint16_t port, const std::string& password,
                             const std::string& title) {
    std::string safe;
    for (char c : title) safe += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    return common::fill("[virt-viewer]\ntype={}\nhost=127.0.0.1\nport={}\npassword={}\ntitle={}\ndelete-this-file=1\n",
                        type, port, password, safe);
}

std::string tunnel_target(const Graphics& g) {
    if (g.listen.empty() || g.listen == "0.0.0.0" || g.listen == "::" || g.listen == "localhost") return "127.0.0.1";
    return g.listen;
}

common::Outcome open_viewer(Libvirt& lv, Master& master, const std::string& domain,
                            const std::filesystem::path& viewer_program) {
    std::error_code ec;
    if (!std::filesystem::exists(viewer_program, ec))
        return common::err(common::fill("remote-viewer not found at {}", common::path_text(viewer_program)));
    const auto key = master.entry().id() + "/" + domain;
    {
        std::lock_guard lock(g_m);
        if (auto it = g_viewers.find(key); it != g_viewers.end()) {
            close_one(it->second, &master);
            g_viewers.erase(it);
        }
    }
    auto g = lv.graphics(domain);
    if (!g) return common::err(g.error());
    // VNC passwords are at most 8 characters; SPICE takes the same 24 as local consoles.
    auto password = mint_password(g->type == "vnc" ? 8 : 24);
    if (auto set = lv.set_graphics_password(domain, *g, password); !set) return common::err(set.error());
    const auto target = tunnel_target(*g);
    auto port = master.forward(target, g->port);
    if (!port) return common::err(port.error());
    auto file = ssh_runtime_dir() / common::path_from_utf8("viewer-" + mint_password(12) + ".vv");
    // The viewer deletes the file once it has read it; it is removed here too, whatever happens.
    auto content = viewer_file_text(g->type, *port, password, domain + " on " + master.entry().host);
    std::fill(password.begin(), password.end(), '\0');
    if (auto w = platform::write_private_file(file, content); !w) {
        (void)master.cancel_forward(*port, target, g->port);
        return common::err(common::fill("Could not write the viewer's file: {}", w.error()));
    }
    std::fill(content.begin(), content.end(), '\0');
    platform::Command cmd;
    cmd.program = viewer_program;
    cmd.args = {common::path_text(file)};
    cmd.in = cmd.out = cmd.err = platform::Stdio::inherit();
    cmd.no_window = false;
    auto child = platform::spawn(cmd);
    if (!child) {
        platform::remove_file_quietly(file);
        (void)master.cancel_forward(*port, target, g->port);
        return common::err(common::fill("Could not start remote-viewer: {}", child.error()));
    }
    OpenViewer v{std::move(*child), *port, target, g->port};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool connected = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto exited = v.child->try_wait();
        if (!exited.ok() || exited->has_value()) break;
        if (connected_to(*port)) {
            connected = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    platform::remove_file_quietly(file);
    if (!connected) {
        close_one(v, &master);
        return common::err(common::fill("The viewer did not connect to {}'s display through the SSH tunnel within 10 s",
                                        domain));
    }
    std::lock_guard lock(g_m);
    g_viewers[key] = std::move(v);
    return std::string("Viewer opened");
}

void close_viewers(const std::string& host_id) {
    std::lock_guard lock(g_m);
    for (auto it = g_viewers.begin(); it != g_viewers.end();) {
        if (it->first.starts_with(host_id + "/")) {
            close_one(it->second, nullptr);
            it = g_viewers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace remote
