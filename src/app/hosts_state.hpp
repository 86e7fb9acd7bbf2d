// What the window remembers about remote hosts between frames: the links, the selection, the Add
// Host form and the questions on screen. Owned by the GUI thread like the rest of VandryApp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "remote/host_link.hpp"
#include "remote/hosts.hpp"
#include "remote/ssh.hpp"
#include "tasks/oneshot.hpp"

namespace app {

struct VandryApp;
class Ui;

struct RemoteState {
    bool loaded = false;
    std::optional<std::string> load_error;
    std::vector<std::unique_ptr<remote::HostLink>> links;
    float row_height = 0;  // a remote machine's row, measured when one was drawn

    // The selected remote machine: host id and domain name.
    struct Selection {
        std::string host;
        std::string domain;
        bool operator==(const Selection&) const = default;
    };
    std::optional<Selection> selected;

    // The Add Host form.
    bool add_open = false;
    std::string destination;
    std::string port;
    bool use_key_file = false;
    std::string key_file;
    bool system_daemon = false;
    std::optional<std::string> add_error;
    std::optional<remote::HostEntry> checking_entry;
    std::optional<tasks::Receiver<remote::HostKeyCheck>> checking;
    // An unknown key waiting for the user's word.
    std::optional<remote::HostKeyCheck> unknown_key;

    std::optional<std::string> confirm_remove;  // host id
    // Power: when Shut Down was asked, by "host/domain"; the confirmation of a force-off.
    std::map<std::string, std::chrono::steady_clock::time_point> shutdown_asked;
    std::optional<std::string> confirm_force_off;

    // Checkpoints of the selected machine.
    std::optional<tasks::Receiver<common::Result<std::vector<remote::SnapshotInfo>>>> snapshots_rx;
    std::optional<Selection> snapshots_for;
    std::vector<remote::SnapshotInfo> snapshots;
    std::optional<std::string> snapshots_error;
    std::vector<std::uint64_t> snapshot_jobs;  // running jobs whose end asks for the list again
    std::string new_snapshot;
    std::optional<std::string> confirm_revert;
    // The local machine whose Copy to Host… is choosing a host.
    std::optional<std::string> copy_choosing;

    remote::HostLink* link(const std::string& id) const;
};

// The app's remote state, made on first use.
RemoteState& remote_state(VandryApp& app);

// The hosts under INFRASTRUCTURE, after This Host, and the Add Host button.
void ui_remote_hosts(VandryApp& app, Ui& ui);
// True while a remote machine is selected (and no local one).
bool remote_selected(VandryApp& app);
void ui_remote_rail(VandryApp& app, Ui& ui);
void ui_remote_page(VandryApp& app, Ui& ui);
// The Add Host window's contents; false once it should close.
bool add_host_open(VandryApp& app);
void ui_add_host(VandryApp& app, Ui& ui);
void close_add_host(VandryApp& app);

}  // namespace app

namespace vm_profile {
struct VmProfile;
}
namespace machines {
struct VmStatus;
}

namespace app {
// "Copy to Host…" in a stopped local machine's rail, with the hosts to choose from.
void ui_copy_to_host(VandryApp& app, Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                     float width);
}  // namespace app
