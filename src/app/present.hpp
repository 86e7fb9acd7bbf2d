// The decisions the pages draw: texts, colours, scales and enabled states as small pure functions,
// so each rule is tested on its own and the drawing code only lays them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/missing_tools.hpp"
#include "host_gpu/host_gpu.hpp"
#include "jobs/jobs.hpp"
#include "theme/palette.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"

namespace app {

using theme::Color;

// --- machine status ---
std::string status_glyph(const machines::VmStatus& s);
Color status_colour(const machines::VmStatus& s);
std::string status_text(const machines::VmStatus& s);

// --- sizes ---
// Bytes as GiB: no decimals for a whole number of GiB, one otherwise.
std::string format_gib(std::uint64_t bytes);

struct Line {
    std::string text;
    Color colour;
    std::string tooltip;  // empty: none
};
// Line 3 of a machine row, from the capacity cache entry (none while checking).
Line disk_line(const DiskInfoResult* entry);

// --- charts ---
// 100 × max(1, ceil(peak / 100)); values that are not numbers are skipped.
float cpu_scale_top(const std::vector<float>& values);
// The larger of the configured memory and the highest sample, in bytes.
float memory_top(std::uint32_t ram_mb, const std::vector<float>& values);
Color load_colour(double fraction);
Color busy_colour(float percent);

// Points of a series in a rectangle, always on a 180-sample horizontal window.
struct Point {
    float x, y;
};
std::vector<Point> chart_points(float left, float top, float right, float bottom, const std::vector<float>& values,
                                float top_value);

// The sparkline's line: one point per pixel column of the rectangle (the highest sample mapped
// into it; columns past the newest sample repeat it), so a longer series moves points instead of
// adding them. Empty when there is nothing to draw.
std::vector<Point> sparkline_points(float left, float top, float right, float bottom, const std::vector<float>& values,
                                    float top_value);

// --- stat tiles ---
struct Tile {
    std::string caption;
    std::string value;
    Color colour;
    std::string note = {};  // a small line beneath the value
};
std::string format_uptime(std::optional<std::chrono::nanoseconds> uptime);
// `guest_ram_mb`: what the running guest was given, when known; ALLOCATED shows it, and a profile
// changed since as pending.
std::vector<Tile> stat_tiles(const vm_profile::VmProfile& p, const machines::VmStats& s, bool running,
                             std::optional<std::uint32_t> guest_ram_mb = std::nullopt);

// --- the overview page ---
// The "Disk capacity" value from the cache entry (none while checking).
std::string capacity_text(const DiskInfoResult* entry);
// Why the CPU list lacks "host", from host_cpu_missing_reason.
std::string host_cpu_missing_text(const std::string& reason, const platform::Hypervisor& h);
// Catalogue entries whose lower-cased text contains the lower-cased filter, in catalogue order.
std::vector<std::string> filter_cpu_models(const std::vector<std::string>& models, std::string_view filter);

// --- jobs ---
std::string format_job_time(std::chrono::steady_clock::duration d);
std::chrono::steady_clock::duration job_duration(const jobs::Job& j, std::chrono::steady_clock::time_point now);
std::string job_glyph(jobs::JobState s);
Color job_colour(jobs::JobState s);
bool any_running(const std::vector<jobs::Job>& all, jobs::JobKind kind);
// The time left at the rate seen since the first report ("1m 05s left"); none while too little
// has happened to tell (under a second, or nothing copied yet) or at a rate that would take more
// than a hundred hours.
std::optional<std::string> time_left_text(const jobs::Progress& p, std::chrono::steady_clock::time_point since,
                                          std::chrono::steady_clock::time_point now);
// A running job's advance as the pane shows it beside its bar: "42% · 1.7 GB of 4.0 GB · 1m 05s left".
struct ProgressView {
    float fraction = 0;
    std::string text;
};
ProgressView progress_view(const jobs::Progress& p, std::optional<std::chrono::steady_clock::time_point> since,
                           std::chrono::steady_clock::time_point now);
// At most `max_chars` characters: a longer text keeps its start and ends in "…".
std::string shortened(std::string_view text, std::size_t max_chars);

// --- top bar ---
std::string running_count_text(std::size_t active, std::size_t total);
std::string jobs_running_text(std::size_t running);

// How many of the machines are starting, running or shutting down (status read once each).
std::size_t active_count(const std::vector<vm_profile::VmProfile>& profiles);

// A badge is a few labels; only the one carrying the figure has a hover text.
struct BadgePiece {
    std::string text;
    Color colour;
    std::string tooltip;
};
std::vector<BadgePiece> gpu_badge_pieces(const host_gpu::HostGpu& g);
std::vector<BadgePiece> ram_badge_pieces(std::pair<std::uint64_t, std::uint64_t> used_total);

// --- the create form ---
// Digits only with an optional leading "+", 1 to 65535, after trimming.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The same, saying why a text is refused: not digits, above 65535, or 0.
common::Result<std::uint16_t> read_port(std::string_view text);
void add_port(std::vector<std::uint16_t>& ports, std::uint16_t port);

// --- the actions rail ---
struct RailButton {
    std::string label;
    bool enabled;
};
struct RailModel {
    RailButton power, console, backup;
};
RailModel rail_model(const machines::VmStatus& s, bool backup_running);
inline constexpr const char* FORCE_OFF_LABEL = "✖  Force Off";
inline constexpr const char* KEEP_WAITING_LABEL = "Keep Waiting";
inline constexpr const char* RESTART_SOFTWARE_LABEL = "Restart with software emulation";
inline constexpr const char* OVERDUE_TEXT =
    "The guest was asked to shut down and has not powered off yet: it may be installing updates or writing to a "
    "slow disk. Waiting is safe, and the shut-down goes on waiting unless you force it off.";
inline constexpr const char* DEAF_GUEST_TEXT =
    "Nothing in the guest listens to the power button (no operating system with ACPI running yet, or a firmware "
    "screen), so it will not shut down by itself. Force Off ends it; or keep waiting, for a guest still booting.";
inline constexpr const char* UNREACHABLE_MONITOR_TEXT =
    "Without its monitor the guest cannot be sent the power button, so it will not shut down on request. Force Off "
    "ends QEMU; or keep waiting, for a guest that is shut down from inside or a monitor that comes back.";
// What the Force Off confirmation tells the user the guest loses.
std::string force_off_warning();
// A running machine offers "Reconnect" only once a viewer was opened for this run of it.
RailModel with_viewer_state(RailModel m, const machines::VmStatus& s, bool viewer_opened);
// A running machine whose shut-down the last run of the program left unfinished offers to finish it.
RailModel with_unfinished_shutdown(RailModel m, const machines::VmStatus& s, bool unfinished);
inline constexpr const char* RESUME_LABEL = "▶  Resume Guest";
inline constexpr const char* STOP_PAUSED_LABEL = "⏹  Stop VM";
// What the paused-guest panel says, for the guest's run state.
std::string paused_guest_text(const std::string& guest_status);
// What the enabled "Backup Disk" button says it does: a live copy while the machine runs.
std::string backup_tooltip(const machines::VmStatus& s);

// --- machines on one disk ---
// "Shares its disk with A, B": the machine list's note.
std::string shared_disk_text(const std::vector<std::string>& sharers);
// The overview's note, saying which of them, if any, has the disk now.
std::string shared_disk_notice(const std::vector<std::string>& sharers, const std::optional<std::string>& active);
// The first of them that is starting, running or shutting down (status read once each), or none.
std::optional<std::string> active_sharer(const std::vector<std::string>& sharers);
// The rail while another machine has the disk: neither Start nor a backup is offered.
RailModel with_disk_in_use(RailModel m, bool in_use);

// --- the checkpoints page ---
std::string take_label(bool running);
bool take_enabled(std::string_view trimmed_name, bool busy, bool running, bool ram_ack);
// Refused for a character the rule does not allow (a name that is only too long says that instead).
bool name_hint_shown(std::string_view trimmed_name);
// Longer than a checkpoint name may be, counted in characters.
bool name_too_long(std::string_view trimmed_name);
// A name QEMU could take for a checkpoint's ID: the take button stays off and says why.
bool id_hint_shown(std::string_view trimmed_name);
// What the list's selection holds for an entry: its ID, which no other entry of the image shares;
// the name only for an entry listed without one.
std::string checkpoint_key(const machines::Snapshot& s);
// The question asked before a revert or a delete of a checkpoint: its heading, then what is lost.
std::vector<std::string> checkpoint_question(const std::string& machine, const machines::Snapshot& s, bool revert,
                                             bool running);

}  // namespace app
