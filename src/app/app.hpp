// VandryApp: everything the interface remembers between frames. Owned by the GUI thread alone;
// background tasks never see it and answer through one-shot channels or the registries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "runtime/oneshot.hpp"
#include "vandry/disk_tool.hpp"
#include "vm_profile/profile.hpp"

namespace app {

enum class Tab { Overview, Performance, Checkpoints };

// A finished capacity look-up: the capacity, or why it could not be read.
using DiskInfoResult = common::Result<vandry::DiskInfo>;
using SnapshotsResult = common::Result<std::vector<vandry::Snapshot>>;
// The create job's answer: the new machine's name, or the error text.
using CreateResult = common::Result<std::string>;

struct VandryApp {
    std::optional<std::string> selected;
    Tab tab = Tab::Overview;
    bool show_jobs_pane = true;
    bool show_create_form = false;
    bool creating = false;
    std::optional<runtime::Receiver<CreateResult>> create_rx;
    std::string new_name;
    std::optional<std::filesystem::path> new_iso_path;
    std::vector<std::uint16_t> new_udp_ports;
    std::string new_port_text;
    std::uint32_t new_ram_mb = 4096;
    std::uint32_t new_cpus = 2;
    std::uint32_t new_disk_gb = 40;
    std::map<std::string, DiskInfoResult> disk_info_cache;
    std::map<std::string, runtime::Receiver<DiskInfoResult>> disk_info_pending;
    std::optional<std::chrono::steady_clock::time_point> last_background_poll;
    std::unordered_set<std::uint64_t> seen_jobs;
    bool share_check_started = false;
    std::optional<runtime::Receiver<bool>> share_rx;
    std::optional<bool> share_open;
    std::vector<vandry::Snapshot> snapshots;
    std::optional<std::string> snapshots_for;
    std::optional<std::string> snapshots_error;
    std::optional<runtime::Receiver<SnapshotsResult>> snapshots_rx;
    std::optional<std::string> selected_checkpoint;
    std::string new_checkpoint_name;
    bool include_ram_ack = false;
    std::vector<std::string> cpu_models;
    std::string cpu_filter;
    bool cpu_picker_open = false;
    std::optional<std::string> config_error;

    // Builds the defaults; fills cpu_models from QEMU's catalogue (runs QEMU once).
    static VandryApp with_defaults();

    // One frame: the state steps, then the window is drawn. Never waits.
    void update(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // The state steps of a frame without any drawing; `now` is passed in so tests drive the clock.
    struct Frame {
        std::vector<vm_profile::VmProfile> profiles;  // this frame's list, sorted by name
        std::optional<std::size_t> selected;           // index of the selected profile in the list
    };
    Frame update_state(std::chrono::steady_clock::time_point now);
};

// Draws the whole window for one frame (the ImGui side of update).
void draw_window(VandryApp& app, const VandryApp::Frame& frame);

// The longest the frame loop waits for input before drawing the next frame.
inline constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(500);
inline constexpr auto BACKGROUND_POLL_INTERVAL = std::chrono::seconds(10);

}  // namespace app
