// VandryApp: everything the interface remembers between frames. Owned by the GUI thread alone;
// background tasks never see it and answer through one-shot channels or the registries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/lifecycle_state.hpp"
#include "app/missing_tools.hpp"
#include "app/profile_list.hpp"
#include "common/result.hpp"
#include "platform/accel.hpp"
#include "tasks/oneshot.hpp"
#include "machines/disk_tool.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/profile.hpp"

namespace app {

class Ui;
struct RemoteState;

enum class Tab { Overview, Performance, Checkpoints };

// A finished capacity look-up: the capacity, or why it could not be read.
using DiskInfoResult = common::Result<machines::DiskInfo>;
using SnapshotsResult = common::Result<std::vector<machines::Snapshot>>;
// The create job's answer: the new machine's name, or the error text.
using CreateResult = common::Result<std::string>;

// Runtime receiving ends carried by the frame loop's look-ups.
using DiskInfoRx = tasks::Receiver<DiskInfoResult>;
using SnapshotsRx = tasks::Receiver<SnapshotsResult>;

// What the frame loop starts in the background. The defaults are the real operations; tests
// replace them to count and to answer at chosen moments.
struct Lookups {
    std::function<DiskInfoRx(vm_profile::VmProfile)> disk_info;
    std::function<SnapshotsRx(vm_profile::VmProfile)> snapshot_list;
    std::function<tasks::Receiver<bool>()> share_status;
    std::function<void(std::vector<vm_profile::VmProfile>)> background_scan;
    static Lookups real();
};

struct VandryApp {
    Lookups lookups = Lookups::real();
    std::optional<std::string> selected;
    Tab tab = Tab::Overview;
    bool show_jobs_pane = true;
    bool show_create_form = false;
    bool creating = false;
    std::optional<tasks::Receiver<CreateResult>> create_rx;
    std::string new_name;
    std::optional<std::filesystem::path> new_iso_path;
    std::vector<std::uint16_t> new_udp_ports;
    std::string new_port_text;
    std::optional<std::string> new_port_error;  // why the last "Add" took no port
    bool refocus_new_port = false;              // Enter added a port: the field is typed in again
    // What a number field could not take as typed, by field id, until it takes a value cleanly.
    std::map<std::string, std::string, std::less<>> field_notes;
    std::uint32_t new_ram_mb = 4096;
    std::uint32_t new_cpus = 2;
    std::uint32_t new_disk_gb = 40;
    vm_profile::Firmware new_firmware = vm_profile::Firmware::Bios;
    std::map<std::string, DiskInfoResult> disk_info_cache;
    // The configuration card's monitor row per machine: the socket path depends only on the name
    // and the environment the program started with.
    std::map<std::string, std::string, std::less<>> monitor_rows;
    std::map<std::string, tasks::Receiver<DiskInfoResult>> disk_info_pending;
    // The machine rows the list drew last frame: disk facts are looked up for those (and the
    // selected machine) only, so a long list costs no look-up per machine at start. Until the list
    // is first drawn, the first EAGER_DISK_LOOKUPS of the list stand in for them.
    std::vector<std::string> rows_in_view;
    // Machines whose disk a job has touched since its facts were read: read again when in view.
    std::set<std::string, std::less<>> disk_info_stale;
    bool list_drawn = false;
    std::optional<std::chrono::steady_clock::time_point> last_background_poll;
    std::unordered_set<std::uint64_t> seen_jobs;
    bool share_check_started = false;
    std::optional<tasks::Receiver<bool>> share_rx;
    std::optional<bool> share_open;
    std::vector<machines::Snapshot> snapshots;
    std::optional<std::string> snapshots_for;
    std::optional<std::string> snapshots_error;
    std::optional<tasks::Receiver<SnapshotsResult>> snapshots_rx;
    // checkpoint_key (present.hpp) of the chosen entry.
    std::optional<std::string> selected_checkpoint;
    // The revert or delete waiting for the user to confirm it: the machine and checkpoint_key.
    struct CheckpointQuestion {
        bool revert = false;
        std::string machine, key;
    };
    std::optional<CheckpointQuestion> checkpoint_asked;
    std::string new_checkpoint_name;
    // The take job on its way and the name it was given.
    std::optional<std::pair<std::uint64_t, std::string>> checkpoint_taking;
    bool include_ram_ack = false;
    std::vector<std::string> cpu_models;
    // The host's hypervisor as this run found it: the acceleration row and the CPU list follow it.
    platform::Hypervisor hypervisor;
    std::string cpu_filter;
    bool cpu_picker_open = false;
    std::optional<std::string> config_error;
    // The CPU catalogue is read off the GUI thread so the window shows at once; it lands here
    // long before anyone can open the picker.
    std::optional<tasks::Receiver<std::vector<std::string>>> cpu_models_rx;
    // The ISO chooser runs as its own process, so the window keeps drawing while it is open; its
    // answer (a path, none when cancelled, or why no dialog could be shown) arrives here.
    std::optional<tasks::Receiver<common::Result<std::optional<std::filesystem::path>>>> iso_dialog_rx;
    std::optional<std::string> iso_dialog_error;
    // The machine whose Shut Down waits for the user to confirm ending QEMU without asking the
    // guest (its monitor cannot be reached).
    std::optional<std::string> confirm_end_qemu;
    // The machine whose Force Off waits for the user to confirm what the guest loses.
    std::optional<std::string> confirm_force_off;
    // Machines whose overdue shut-down the user chose to keep waiting for (this shut-down only).
    std::set<std::string> kept_waiting;
    // The window was asked to close while jobs ran: the question is on screen until the user
    // answers it (or the jobs end, when the window closes as asked).
    bool close_asked = false;
    bool close_confirmed = false;

    // The toolkit-side memory of the layout: panel sizes dragged by the user within this run.
    struct LayoutMemory {
        float jobs_height = 160;
        float list_width = 250;
        float airlock_height = 0;  // measured on the previous frame
        float row_height = 0;      // a machine row, measured when one was drawn
    } layout;
    ProfileList profile_list;
    // Machines that run while their profile is gone or does not parse, by name; found every frame.
    std::vector<std::string> orphans;
    // The missing-tools notice's rows, as last looked for.
    std::vector<MissingTool> missing;
    std::optional<std::chrono::steady_clock::time_point> missing_checked;
    // A later copy of the program asked this one to come forward; the window loop does it.
    bool raise_window = false;
    // Why the page a missing tool's button names could not be opened, until another is clicked.
    std::optional<std::string> open_page_error;
    // Why a --start (this copy's own or one handed over) started nothing, until dismissed.
    std::vector<std::string> start_failures;
    // For each machine whose disk is also another's, the others' names; worked out again when the
    // list changes, and at most every few seconds when the disks' folders change (a link may be
    // pointed elsewhere meanwhile).
    std::map<std::string, std::vector<std::string>, std::less<>> disk_sharers;
    std::shared_ptr<const Profiles> disk_sharers_list;
    std::optional<std::chrono::steady_clock::time_point> disk_sharers_checked;
    DiskFolders disk_folders;
    bool disk_folders_changed = false;  // seen, not yet worked out
    LifecycleState lifecycle;
    // Remote hosts: their links, selection and questions (app/hosts_state.hpp); made on first use.
    std::shared_ptr<RemoteState> remote;
    // The machines that share this one's disk (none for most).
    const std::vector<std::string>& sharers_of(std::string_view name) const;

    // Builds the defaults and starts reading QEMU's CPU catalogue in the background.
    static VandryApp with_defaults();

    // One frame: the state steps, then the window is drawn. Never waits.
    void update(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // The state steps of a frame without any drawing; `now` is passed in so tests drive the clock.
    struct Frame {
        std::shared_ptr<const Profiles> list;  // this frame's profiles, in natural name order
        std::optional<std::size_t> selected;   // index of the selected profile in the list
        std::vector<MissingTool> missing;      // the missing-tools notice's rows
        const Profiles& profiles() const { return *list; }
    };
    Frame update_state(std::chrono::steady_clock::time_point now);

    // --- pages, each drawn through the UI layer for one frame ---
    void ui_top_bar(Ui& ui, const std::vector<vm_profile::VmProfile>& profiles);
    void ui_missing_tools(Ui& ui, const std::vector<MissingTool>& missing);
    void ui_start_failures(Ui& ui);
    void ui_machine_list(Ui& ui, const std::vector<vm_profile::VmProfile>& profiles);
    void ui_machine_page(Ui& ui, const vm_profile::VmProfile* selected);
    void ui_page_header(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                        const machines::VmStats& stats);
    void ui_tab_strip(Ui& ui);
    void ui_tab_overview(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                         const machines::VmStats& stats);
    void ui_tab_performance(Ui& ui, const vm_profile::VmProfile& p);
    void ui_tab_snapshots(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status);
    void ui_actions_rail(Ui& ui, const vm_profile::VmProfile& p);
    // While the machine shuts down: "Force Off", and the confirmation saying what the guest loses.
    void ui_force_off(Ui& ui, const std::string& name, const machines::VmStatus& status);
    // While a running machine's guest is paused (a failed revert leaves it so): resume or stop it.
    void ui_paused_guest(Ui& ui, const std::string& name, const machines::VmStatus& status);
    // The panel of a machine whose guest QEMU stopped: why, QEMU's words, Force Off and, where the
    // hypervisor is the cause, a restart under software emulation.
    void ui_guest_stopped(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status);
    void ui_jobs_pane(Ui& ui, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    void ui_create_form(Ui& ui);
    // Shows the create form, emptied of what an earlier one held (unless a create is on its way).
    void open_create_form();
    void ui_shared_folder_section(Ui& ui);
    void ui_host_gpu_badge(Ui& ui);
    void ui_host_ram_badge(Ui& ui);
    // The question asked when the window is closed while jobs run.
    void ui_close_question(Ui& ui);
    // Called when the window system asks the window to close: true when it may close now;
    // otherwise the question is put on screen.
    bool may_close();
    // --- a machine's lifecycle: its hardware, clone, delete, restore, and an existing disk ---
    void ui_hardware_card(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status);
    void ui_lifecycle_buttons(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status, float width);
    void ui_lifecycle_dialog(Ui& ui, const vm_profile::VmProfile& p);
    void ui_clone_dialog(Ui& ui, const vm_profile::VmProfile& p);
    void ui_delete_dialog(Ui& ui, const vm_profile::VmProfile& p);
    void ui_restore_dialog(Ui& ui, const vm_profile::VmProfile& p);
    // Starts reading the machine's backups afresh; the dialog shows them once read.
    void read_backups(const std::string& name);
    void ui_existing_disk_row(Ui& ui);
    // No existing disk chosen, or one that qemu-img has described and that can be used.
    bool import_ready() const;
    void start_import(vm_profile::NewVmParams params, tasks::Sender<CreateResult> answer);
    // Takes the lifecycle dialogs' answers; part of the frame's state steps.
    void poll_lifecycle();

private:
    void ui_configuration_card(Ui& ui, const vm_profile::VmProfile& p);
    void ui_startup_card(Ui& ui, const vm_profile::VmProfile& p);
    void ui_console_port_rows(Ui& ui, const vm_profile::VmProfile& p, std::optional<vm_profile::VmProfile>& changed);
    void ui_cpu_picker(Ui& ui, const vm_profile::VmProfile& p, std::optional<std::string>& chosen);
    void save_setting(vm_profile::VmProfile changed);
    void ui_iso_row(Ui& ui);
    // A number field with its note beneath; true when it took a new value.
    // `check` may refuse a value taken, with the reason: the value then stays as it was.
    using NumberCheck = std::function<std::optional<std::string>(std::uint32_t)>;
    bool number_cell(Ui& ui, std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                     std::uint32_t step, const NumberCheck& check = {});
    // True when Enter in the port field was taken to add the port.
    bool ui_port_rows(Ui& ui);
    void ui_orphan_rows(Ui& ui);
};

// Starts the shared-folder status question; the answer arrives on the channel.
tasks::Receiver<bool> spawn_share_status_check();

// Draws the whole window for one frame (the ImGui side of update).
void draw_window(VandryApp& app, const VandryApp::Frame& frame);

// The longest the frame loop waits for input before drawing the next frame.
inline constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(500);
inline constexpr auto BACKGROUND_POLL_INTERVAL = std::chrono::seconds(10);
// More rows than a window of any usual height shows.
inline constexpr std::size_t EAGER_DISK_LOOKUPS = 32;
// How often the tools' places are looked at again, so an installed tool's notice goes away.
inline constexpr auto TOOLS_RECHECK = std::chrono::seconds(2);
// How often which machines share a disk is worked out again while the list stays the same.
inline constexpr auto DISK_SHARING_RECHECK = std::chrono::seconds(2);

}  // namespace app
