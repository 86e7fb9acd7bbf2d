/*
 * Turns the state of machines, jobs, disks, checkpoints and host readings into what the window
 * shows: words, colours, chart points, labels and whether a button is enabled. Nothing here draws;
 * the pages call these functions and lay out what comes back. The actions rail is built in steps:
 * rail_model makes it from the machine's status, then the with_ functions each take the model and
 * return it with a label changed or a button switched off. active_sharer and missing_tools also
 * look beyond their arguments, at live machine status and at the tools installed.
 */
#include "app/present.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/ui.hpp"
#include "app/notice.hpp"
#include "common/text.hpp"
#include "tools/tools.hpp"
#include "machines/checkpoints.hpp"
#include "machines/disk_tool.hpp"
#include "machines/power.hpp"
#include "machines/firmware.hpp"
#include "machines/tpm.hpp"

namespace app {

using Kind = machines::VmStatus::Kind;

// --- machine status ---

std::string status_glyph(const machines::VmStatus& s) {
    // With no default, a compiler can warn about a Kind that has no case; the return after the
    // switch serves a value outside the enum.
    switch (s.kind) {
        case Kind::Stopped: return "⏹";
        case Kind::Starting:
        case Kind::ShuttingDown: return "◐";
        case Kind::Running: return s.is_guest_stopped() ? "⚠" : "⏺";
        case Kind::Failed: return "⚠";
    }
    return "⏹";
}

// Goes in step with status_glyph and status_text: a machine still Running whose guest has stopped
// is shown like a failed one in all three, so a change to one usually needs the others.
Color status_colour(const machines::VmStatus& s) {
    switch (s.kind) {
        case Kind::Stopped: return theme::MUTED;
        case Kind::Starting:
        case Kind::ShuttingDown: return theme::AMBER;
        case Kind::Running: return s.is_guest_stopped() ? theme::RED : theme::ACCENT;
        case Kind::Failed: return theme::RED;
    }
    return theme::MUTED;
}

std::string status_text(const machines::VmStatus& s) {
    switch (s.kind) {
        case Kind::Stopped: return s.message.empty() ? "Stopped" : common::fill("Stopped — {}", s.message);
        case Kind::Starting: return "Starting";
        // QEMU runs, but the guest it holds does not.
        case Kind::Running: return s.is_guest_stopped() ? common::fill("Failed: {}", s.message) : "Running";
        case Kind::ShuttingDown: return s.message.empty() ? "Shutting down" : common::fill("Shutting down — {}", s.message);
        case Kind::Failed: return common::fill("Failed: {}", s.message);
    }
    return "Stopped";
}

// --- sizes ---

std::string format_gib(std::uint64_t bytes) {
    constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
    double gib = static_cast<double>(bytes) / static_cast<double>(GIB);
    // Whole sizes lose the decimal: 20 GiB reads "20 GiB", 21.5 GiB reads "21.5 GiB". One byte
    // over 20 GiB reads "20.0 GiB", as the test is on the exact remainder.
    return common::fill("{} GiB", common::fixed(gib, bytes % GIB == 0 ? 0 : 1));
}

// Three cases: a null entry has no result yet, an entry holding an error puts its text in the
// third field, and the rest show the virtual size, which is what the guest sees and not the space
// the file takes.
Line disk_line(const DiskInfoResult* entry) {
    if (!entry) return {"Disk: checking…", theme::MUTED, {}};
    if (!*entry) return {"Disk: unavailable", theme::RED, entry->error()};
    return {common::fill("Disk: {}", format_gib(entry->value().virtual_size)), theme::MUTED, {}};
}

// --- charts ---

float cpu_scale_top(const std::vector<float>& values) {
    // From 0, an empty list or one of nothing but NaN still gives a scale of 100.
    float peak = 0;
    for (float v : values)
        if (!std::isnan(v)) peak = std::max(peak, v);
    // Rounds the peak up to a whole hundred, never below 100: 40 gives 100, 100 stays 100, 101
    // gives 200. The scale therefore moves in steps instead of with each sample.
    return 100.0f * std::max(1.0f, std::ceil(peak / 100.0f));
}

float memory_top(std::uint32_t ram_mb, const std::vector<float>& values) {
    // The product is taken in float because 32-bit integers would wrap: 4096 MB is exactly 2^32
    // bytes, which would come out as 0.
    float top = static_cast<float>(ram_mb) * 1024.0f * 1024.0f;
    for (float v : values)
        if (!std::isnan(v)) top = std::max(top, v);
    return top;
}

// Tested from the top down, limits included: 0.9 is red, 0.75 is amber, 0.74 is blue. The host RAM
// card and the RAM badge both use it.
Color load_colour(double fraction) {
    if (fraction >= 0.9) return theme::RED;
    if (fraction >= 0.75) return theme::AMBER;
    return theme::BLUE;
}

// Stops at amber, from 80% on: a busy GPU is no failure, so red is left to readings that are
// unavailable.
Color busy_colour(float percent) { return percent >= 80 ? theme::AMBER : theme::ACCENT; }

// Places sample i by its share of a fixed window, so a short history begins at the left edge and
// grows to the right instead of being stretched. If HISTORY_LEN were 61, sample 30 in a box 600
// wide would land 300 from the left.
std::vector<Point> chart_points(float left, float top, float right, float bottom, const std::vector<float>& values,
                                float top_value) {
    std::vector<Point> out;
    const std::size_t n = values.size();
    // Written as a negation so that a NaN scale is refused as well. Two samples at least also keep
    // the divisor below from being 0.
    if (n < 2 || !(top_value > 0)) return out;
    // A history longer than HISTORY_LEN widens the window, so its last point still falls on the
    // right edge.
    const float window = static_cast<float>(std::max<std::size_t>(n, machines::HISTORY_LEN) - 1);
    const float width = right - left, height = bottom - top;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        float f = values[i] / top_value;
        // NaN has to be caught first, since clamp would let it through; it is drawn as 0. Values
        // above the scale are held at the upper edge.
        f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
        // y grows downwards, so the height is taken off the bottom: half the scale in a box from 0
        // to 100 lands at 50.
        out.push_back({left + static_cast<float>(i) / window * width, bottom - f * height});
    }
    return out;
}

// Reduces the curve to one point for each pixel column, keeping the highest sample where several
// share one, so short peaks stay visible. Expects `right` not to be less than `left`, because the
// column count is turned into an unsigned size.
std::vector<Point> sparkline_points(float left, float top, float right, float bottom, const std::vector<float>& values,
                                    float top_value) {
    auto pts = chart_points(left, top, right, bottom, values, top_value);
    if (pts.empty()) return pts;
    // Both edges count: a box from 0 to 100 has 101 columns.
    const int columns = static_cast<int>(std::lround(right - left)) + 1;
    std::vector<Point> out(static_cast<std::size_t>(columns), Point{left, bottom});
    std::vector<bool> filled(out.size(), false);
    for (const auto& p : pts) {
        // Rounding can reach past the last column, so the index is held within the vector.
        auto c = static_cast<std::size_t>(std::clamp<long>(std::lround(p.x - left), 0, columns - 1));
        if (!filled[c] || p.y < out[c].y) out[c] = {left + static_cast<float>(c), p.y};  // smaller y is higher
        filled[c] = true;
    }
    // A column without a sample repeats its left neighbour. The first sample sits at the left
    // edge, so column 0 is filled and every gap has something to copy; after the newest sample of
    // a short history the line runs on level to the right edge.
    for (std::size_t c = 1; c < out.size(); ++c)
        if (!filled[c]) out[c] = out[c - 1];
    return out;
}

// --- stat tiles ---

std::string format_uptime(std::optional<std::chrono::nanoseconds> uptime) {
    if (!uptime) return "—";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*uptime).count();
    // Has to come before the cast: a negative count would turn into an enormous unsigned one.
    if (secs < 0) secs = 0;
    auto s = static_cast<std::uint64_t>(secs);
    // Hours are not folded into days: 90061 seconds read 25:01:01.
    return common::fill("{}:{}:{}", common::padded(s / 3600, 2), common::padded(s / 60 % 60, 2),
                        common::padded(s % 60, 2));
}

std::vector<Tile> stat_tiles(const vm_profile::VmProfile& p, const machines::VmStats& s, bool running,
                             std::optional<std::uint32_t> guest_ram_mb) {
    Tile allocated{"ALLOCATED", common::fill("{} MB", p.ram_mb), theme::TEXT};
    // The guest keeps the memory it was started with while the profile may have been edited since.
    // Started with 4096 and now set to 8192, the tile shows 4096 MB and notes 8192 MB from the
    // next start.
    if (running && guest_ram_mb && *guest_ram_mb != p.ram_mb) {
        allocated.value = common::fill("{} MB", *guest_ram_mb);
        allocated.note = common::fill("{} MB from the next start", p.ram_mb);
    }
    return {
        {"UPTIME", format_uptime(s.uptime), theme::TEXT},
        {"CPU", running ? common::fill("{}%", common::fixed(s.cpu_percent, 0)) : "—",
         s.cpu_percent > 150 ? theme::AMBER : theme::ACCENT},
        {"HOST MEMORY", running ? machines::format_bytes_short(s.rss_bytes) : "—", theme::ACCENT},
        allocated,
        {"vCPUs", std::to_string(p.cpus), theme::TEXT},
    };
}

// --- jobs ---

std::string format_job_time(std::chrono::steady_clock::duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (secs < 0) secs = 0;
    auto s = static_cast<std::uint64_t>(secs);
    if (s < 60) return common::fill("{}s", s);
    // Minutes are not folded into hours: 59 seconds read "59s", 75 read "1m 15s" and 3700 read
    // "61m 40s".
    return common::fill("{}m {}s", s / 60, common::padded(s % 60, 2));
}

// Once `elapsed` is set the duration stands still; until then it grows with `now`.
std::chrono::steady_clock::duration job_duration(const jobs::Job& j, std::chrono::steady_clock::time_point now) {
    return j.elapsed ? *j.elapsed : now - j.started;
}

std::string job_glyph(jobs::JobState s) {
    switch (s) {
        case jobs::JobState::Running: return "◐";
        case jobs::JobState::Succeeded: return "✔";
        case jobs::JobState::Failed: return "✖";
        case jobs::JobState::Cancelled: return "✕";
        case jobs::JobState::Warned: return "⚠";
    }
    return "◐";
}

// Pairs with job_glyph. Running and Warned share amber, so the glyph is what tells them apart.
Color job_colour(jobs::JobState s) {
    switch (s) {
        case jobs::JobState::Running: return theme::AMBER;
        case jobs::JobState::Succeeded: return theme::ACCENT;
        case jobs::JobState::Failed: return theme::RED;
        case jobs::JobState::Cancelled: return theme::MUTED;
        case jobs::JobState::Warned: return theme::AMBER;
    }
    return theme::AMBER;
}

// Estimates from the average speed since `since`, not the latest speed. 200 of 1000 bytes in 10
// seconds is 20 a second, so the other 800 take "40s left".
std::optional<std::string> time_left_text(const jobs::Progress& p, std::chrono::steady_clock::time_point since,
                                          std::chrono::steady_clock::time_point now) {
    const auto spent = std::chrono::duration<double>(now - since).count();
    // Without progress the rate would be 0 and divide the rest; without a total there is no rest
    // to measure. In the first second the rate is too rough to show.
    if (p.done == 0 || p.total == 0 || spent < 1.0) return std::nullopt;
    const double rate = static_cast<double>(p.done) / spent;  // bytes a second
    const double left = static_cast<double>(p.total - p.done) / rate;
    if (left > 100.0 * 3600) return std::nullopt;  // a stalled job: no figure would mean anything
    // Rounded up, so that a job with a fraction of a second to go says 1s and not 0s.
    auto secs = static_cast<std::uint64_t>(std::ceil(left));
    // From an hour on, seconds are dropped: 3900 read "1h 05m left".
    if (secs >= 3600) return common::fill("{}h {}m left", secs / 3600, common::padded(secs % 3600 / 60, 2));
    return common::fill("{} left", format_job_time(std::chrono::seconds(secs)));
}

ProgressView progress_view(const jobs::Progress& p, std::optional<std::chrono::steady_clock::time_point> since,
                           std::chrono::steady_clock::time_point now) {
    ProgressView v;
    // A total of 0 means the size is unknown, and the bar stays empty instead of dividing by it.
    v.fraction = p.total == 0 ? 0.0f : static_cast<float>(static_cast<double>(p.done) / static_cast<double>(p.total));
    // Rounded down, so 99.7% reads 99% and not as if the job were done.
    const auto percent = static_cast<unsigned>(std::floor(v.fraction * 100.0f));
    v.text = common::fill("{}% · {} of {}", percent, machines::format_bytes_short(p.done),
                          machines::format_bytes_short(p.total));
    // Without a starting time, or while time_left_text has no figure, the text simply ends after
    // the sizes.
    if (auto left = since ? time_left_text(p, *since, now) : std::nullopt) v.text += " · " + *left;
    return v;
}

// Counts UTF-8 characters, not bytes, and the "…" is one of the max_chars: with 4, "abcdef"
// becomes "abc…" while "abcd" stays whole. The cut falls at the first byte of a character, so none
// is split.
std::string shortened(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        // With max_chars at 0 the subtraction wraps round; the second test then turns shortening
        // off and the text comes back whole.
        if (chars == max_chars - 1 && max_chars > 0) {
            // Cut here only when more than one character follows.
            std::size_t rest = 0;
            for (std::size_t j = i; j < text.size(); ++j) rest += (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80;
            if (rest <= 1) return std::string(text);
            return std::string(text.substr(0, i)) + "…";
        }
        ++chars;
    }
    return std::string(text);
}

bool any_running(const std::vector<jobs::Job>& all, jobs::JobKind kind) {
    return std::any_of(all.begin(), all.end(),
                       [&](const jobs::Job& j) { return j.kind == kind && j.state == jobs::JobState::Running; });
}

// --- top bar ---

std::string running_count_text(std::size_t active, std::size_t total) {
    return common::fill("{}/{} running", active, total);
}

std::string jobs_running_text(std::size_t running) {
    // Only a count of 1 goes without the s, so none reads "0 jobs running".
    return common::fill("{} job{} running", running, running == 1 ? "" : "s");
}

// Before and without a reading the badge is a single piece. With one, the VRAM piece comes first
// and is left out when the total is 0, and the busy share carries the explanation.
std::vector<BadgePiece> gpu_badge_pieces(const host_gpu::HostGpu& g) {
    using K = host_gpu::ReaderState::Kind;
    switch (g.reader_state.kind) {
        case K::Warming:
            return {{"🖵 GPU …", theme::MUTED,
                     "Waiting for the first Windows GPU performance-counter sample. The \\GPU Engine(*) counter "
                     "expands to hundreds of per-process instances, so the first read takes several seconds; "
                     "samples arrive once a second after that."}};
        case K::Unavailable:
            return {{"🖵 GPU n/a", theme::RED, common::fill("Host GPU counters unavailable: {}", g.reader_state.message)}};
        case K::Live: break;
    }
    std::vector<BadgePiece> out;
    if (g.total_vram_bytes != 0)
        out.push_back({common::fill("{} / {}", machines::format_bytes_short(g.dedicated_bytes),
                                    machines::format_bytes_short(g.total_vram_bytes)),
                       theme::MUTED, {}});
    out.push_back({common::fill("🖵 GPU {}%", common::fixed(g.busy_percent, 0)), busy_colour(g.busy_percent),
                   common::fill("{} — this host's real GPU, read from Windows' GPU Engine / GPU Adapter Memory "
                                "performance counters.\n\nHost-wide, not per-VM, and that is the only honest number "
                                "available: a guest using virtio-gpu-gl has no vendor driver reporting utilization, "
                                "because the rendering it asks for is performed here, on this GPU.",
                                g.adapter_name)});
    return out;
}

std::vector<BadgePiece> ram_badge_pieces(std::pair<std::uint64_t, std::uint64_t> used_total) {
    auto [used, total] = used_total;
    // No sample yet; leaving here also keeps the division below from having 0 under it.
    if (total == 0)
        return {{"▤ RAM …", theme::MUTED, "Waiting for the first host memory sample; one arrives every second."}};
    const double f = static_cast<double>(used) / static_cast<double>(total);
    // Held at 0, since the unsigned difference would wrap if used were the larger.
    const std::uint64_t free = total > used ? total - used : 0;
    using machines::format_bytes_short;
    return {
        {common::fill("{} / {}", format_bytes_short(used), format_bytes_short(total)), theme::MUTED, {}},
        {common::fill("▤ RAM {}%", common::fixed(100.0 * f, 0)), load_colour(f),
         common::fill("This host's physical memory: {} used of {}, {} free.\n\nHost-wide, not per-VM — it counts "
                      "everything running on this machine, not just QEMU. The per-VM Memory chart on the Performance "
                      "tab is the other half of the picture: it shows one guest's resident set, which climbs toward "
                      "that VM's configured RAM as the guest touches pages rather than being taken all at once. So "
                      "starting a VM does not subtract its full configured RAM from this figure straight away, and "
                      "stopping one does not hand all of it back instantly either.",
                      format_bytes_short(used), format_bytes_short(total), format_bytes_short(free))},
    };
}

// --- the create form ---

common::Result<std::uint16_t> read_port(std::string_view text) {
    auto t = common::trim(text);
    // Messages quote what was typed, plus sign included, though the sign is taken off before the
    // digits are read.
    const auto shown = t;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    // More than five digits without a leading zero must be over 65535, so the range message is
    // given without converting them.
    if (digits && t.size() > 5 && t.front() != '0')
        return common::err(common::fill("{} is above 65535, the highest port.", shown));
    // Leading zeros pass within five characters, so "00080" is port 80 while "000080" is refused
    // here. The limit also bounds the sum below to 99999, which 32 bits hold easily.
    if (!digits || t.size() > 5)
        return common::err(common::fill("\"{}\" is not a port number: ports run from 1 to 65535.", shown));
    std::uint32_t v = 0;
    for (char c : t) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return common::err(common::fill("{} is above 65535, the highest port.", shown));
    if (v == 0) return common::err("Port 0 cannot be forwarded: ports run from 1 to 65535.");
    return static_cast<std::uint16_t>(v);
}

// For callers with no place for the reason: the same rules as read_port, with the message dropped.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto port = read_port(text);
    if (!port) return std::nullopt;
    return *port;
}

// Keeps the list free of duplicates and in the order added; adding a port already there does
// nothing.
void add_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

// --- the actions rail ---

RailModel rail_model(const machines::VmStatus& s, bool backup_running) {
    // Stopped and Failed are treated alike: QEMU is not there, so Start is offered and there is no
    // screen to open.
    const bool idle = s.kind == Kind::Stopped || s.kind == Kind::Failed;
    RailModel m;
    // One button serves all states, with its label saying what a click would do. Starting and
    // ShuttingDown get a disabled one.
    if (idle) m.power = {"▶  Start", true};
    // A guest QEMU stopped cannot shut down: its panel offers Force Off instead.
    else if (s.kind == Kind::Running) m.power = {"⏹  Shut Down", !s.is_guest_stopped()};
    else m.power = {"⏳  Working…", false};
    m.console = {s.kind == Kind::Running ? "🔄  Reconnect Viewer" : "🖵  Open Viewer", !idle};
    // A running machine's disk is copied live by its QEMU; only the moments of starting and
    // shutting down, when nobody can say who has the disk, refuse a backup.
    m.backup = {"💾  Backup Disk", (idle || s.kind == Kind::Running) && !backup_running};
    return m;
}

// The number of seconds is read from END_GRACE, so the warning follows when the grace period
// changes.
std::string force_off_warning() {
    return common::fill(
        "Like pulling the power cord: the guest gets no chance to shut down. Unsaved work in it is lost, and "
        "whatever it had not yet written to its disk with it; its file systems are left as they were mid-write. "
        "QEMU is told to quit, and killed if it is still running after {} seconds.",
        machines::END_GRACE.count());
}

// rail_model sees only the status and assumes that a running machine has a viewer; this puts the
// label right when none was opened. The button's enabled flag stays as it was.
RailModel with_viewer_state(RailModel m, const machines::VmStatus& s, bool viewer_opened) {
    if (s.kind == Kind::Running && !viewer_opened) m.console.label = "🖵  Open Viewer";
    return m;
}

// Changes the label alone, so a guest that QEMU stopped keeps its disabled button.
RailModel with_unfinished_shutdown(RailModel m, const machines::VmStatus& s, bool unfinished) {
    if (s.kind == Kind::Running && unfinished) m.power.label = "⏹  Finish Shut Down";
    return m;
}

std::string paused_guest_text(const std::string& guest_status) {
    // Only "restore-vm" tells of a revert that broke off, where resuming may run on damaged
    // memory; any other status gets the general sentence.
    std::string why = guest_status == "restore-vm"
                          ? "A revert to a checkpoint failed part-way and left its processors stopped; its memory "
                            "may be partly overwritten by the checkpoint."
                          : "Its processors are stopped.";
    return common::fill("{} Resume lets it run on from there. Stop VM ends QEMU at once: a paused guest cannot shut "
                        "down, so whatever it had not written to its disk is lost.",
                        why);
}

std::string backup_tooltip(const machines::VmStatus& s) {
    if (s.kind == Kind::Running)
        return "Copies the disk while the VM keeps running, as it is at the moment the copy starts. Checkpoints "
               "are not included.";
    return "Copies the full qcow2. Requires the VM to be stopped.";
}

// --- machines on one disk ---

std::string shared_disk_text(const std::vector<std::string>& sharers) {
    return common::fill("Shares its disk with {}", common::join(sharers, ", "));
}

std::string shared_disk_notice(const std::vector<std::string>& sharers, const std::optional<std::string>& active) {
    if (!active) return common::fill("{} — only one of them can run at a time.", shared_disk_text(sharers));
    // Names the active machine twice, first as the one using the disk, then as the one to shut
    // down.
    return common::fill("{} — {} is using it now, so this machine cannot start until {} is shut down.",
                        shared_disk_text(sharers), *active, *active);
}

std::optional<std::string> active_sharer(const std::vector<std::string>& sharers) {
    // The first active name in list order is enough, because only one machine on the disk can run
    // at a time.
    for (const auto& name : sharers)
        if (machines::current_status(name).is_active()) return name;
    return std::nullopt;
}

RailModel with_disk_in_use(RailModel m, bool in_use) {
    if (!in_use) return m;
    // Compares the label with rail_model's own text, so the two strings must stay identical,
    // double space included. Only Start is blocked; a machine that already runs can still be shut
    // down.
    if (m.power.label == "▶  Start") m.power.enabled = false;
    m.backup.enabled = false;
    return m;
}

// --- the checkpoints page ---

std::string take_label(bool running) { return running ? "📷  Take Live Checkpoint" : "📷  Take Checkpoint"; }

bool take_enabled(std::string_view trimmed_name, bool busy, bool running, bool ram_ack) {
    // ram_ack counts only for a running machine. The name must come in already trimmed, as with
    // the checks that follow.
    return machines::is_valid_checkpoint_name(trimmed_name) && !machines::looks_like_checkpoint_id(trimmed_name) && !busy &&
           (!running || ram_ack);
}

bool name_too_long(std::string_view trimmed_name) {
    // Continuation bytes of UTF-8 start no character.
    auto chars = std::count_if(trimmed_name.begin(), trimmed_name.end(),
                               [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    // The limit is in characters: "é" takes two bytes but counts once.
    return static_cast<std::size_t>(chars) > machines::MAX_CHECKPOINT_NAME;
}

bool name_hint_shown(std::string_view trimmed_name) {
    // An empty field is not scolded, and a name that is too long is left to name_too_long.
    return !trimmed_name.empty() && !machines::is_valid_checkpoint_name(trimmed_name) && !name_too_long(trimmed_name);
}

bool id_hint_shown(std::string_view trimmed_name) {
    // Needs a valid name where name_hint_shown needs an invalid one, so the two hints never show
    // together.
    return machines::is_valid_checkpoint_name(trimmed_name) && machines::looks_like_checkpoint_id(trimmed_name);
}

// Writes to `value` only when the text is a whole number, pulled into lo..hi, and reports whether
// it changed along with a note. With limits 1 and 8, "12" sets 8 and "0" sets 1, each with its
// note. lo must not be above hi.
NumberEdit take_number_text(std::string_view typed, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi) {
    const auto text = common::trim(typed);
    // The running number is capped at 2^40, above anything 32 bits hold, so a very long row of
    // digits cannot overflow and still counts as more than hi.
    std::uint64_t n = 0;
    bool digits = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9') digits = false;
        else n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), 1ull << 40);
    }
    if (!digits) {
        // An emptied field leaves the value alone and says nothing; other text that is no number
        // also leaves it, but says so.
        if (text.empty()) return {};
        return {false, common::fill("\"{}\" is not a whole number: it stays {}", text, value)};
    }
    const auto taken = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, lo, hi));
    // Has to compare before `value` is overwritten below. "12" typed over a value already at 8
    // changes nothing, yet still gets its note.
    NumberEdit out{taken != value, std::nullopt};
    if (n > hi) out.note = common::fill("{} is more than {}, the most it can be: it was set to {}", text, hi, hi);
    else if (n < lo) out.note = common::fill("{} is less than {}, the least it can be: it was set to {}", text, lo, lo);
    value = taken;
    return out;
}

// The name stands in where a checkpoint has no id.
std::string checkpoint_key(const machines::Snapshot& s) { return s.id.empty() ? s.name : s.id; }

// Returns the question first and then what would be lost, one line each. `running` matters for a
// revert only.
std::vector<std::string> checkpoint_question(const std::string& machine, const machines::Snapshot& s, bool revert,
                                             bool running) {
    if (revert) {
        std::vector<std::string> lines{
            common::fill("Revert {} to checkpoint '{}' ({})?", machine, s.name, s.created),
            common::fill("Everything written to the disk since {} is discarded for good.", s.created)};
        if (running)
            lines.push_back("The running guest is put back into the checkpoint's memory: whatever is open in it now, "
                            "saved or not, is lost.");
        lines.push_back("The checkpoint itself stays on the disk.");
        return lines;
    }
    // A vm_state_size above 0 means guest memory was saved along with the disk, and the text then
    // says how much goes with it.
    return {common::fill("Delete checkpoint '{}' ({}) from the disk of {}?", s.name, s.created, machine),
            s.vm_state_size > 0
                ? common::fill("The checkpoint and the {} of guest memory saved with it are removed for good: the "
                               "machine can never be reverted to it again.",
                               machines::format_bytes_short(s.vm_state_size))
                : std::string("The checkpoint is removed for good: the machine can never be reverted to it again."),
            "The disk's current contents are not changed."};
}

// --- the missing-tools notice ---

std::vector<MissingTool> missing_tools(const std::vector<vm_profile::VmProfile>& machines) {
    using tools::Tool;
    struct Row {
        Tool tool;
        const char* label;
        const char* role;
    };
    static constexpr Row rows[] = {
        {Tool::QemuSystem, "QEMU", "runs the machines"},
        {Tool::QemuImg, "qemu-img", "makes, reads and checks the machines' disks"},
        {Tool::RemoteViewer, "virt-viewer 11", "shows a machine's screen"},
        {Tool::Opener, "xdg-open", "opens folders (Show Disk in Files, the shared folder) and these download pages"},
    };
    std::vector<MissingTool> out;
    // Looks up the download page and install hint by tool, so each row needs only its own words.
    auto add = [&](Tool t, std::string label, std::string role) {
        out.push_back({std::move(label), std::move(role), tools::download_page(t), tools::install_hint(t)});
    };
    for (const auto& r : rows) {
        // A tool the platform has no place for (File Explorer is always there) is never missing.
        if (tools::fixed_path(r.tool).empty() || tools::present(r.tool)) continue;
        // The opener is shown under the platform's own file name, since the label in the table
        // fits just one system.
        add(r.tool, r.tool == Tool::Opener ? tools::file_name(r.tool) : r.label, r.role);
    }
    // Either chooser will do, so a row appears only when both are missing, and it stands for the
    // two.
    if (!tools::fixed_path(Tool::Zenity).empty() && !tools::present(Tool::Zenity) && !tools::present(Tool::Kdialog)) {
        add(Tool::Zenity, "zenity or kdialog", "shows the file chooser behind Choose… and Use existing disk…");
        // Replaces the hint of the row just added, which named zenity alone.
        out.back().install = common::fill("{} or {}", tools::install_hint(Tool::Zenity), tools::install_hint(Tool::Kdialog));
    }
    using vm_profile::Firmware;
    auto uses = [&](Firmware f) {
        return std::any_of(machines.begin(), machines.end(), [&](const auto& p) { return p.firmware == f; });
    };
    // Firmware is asked for only when some machine in the list uses that kind, and one row covers
    // both kinds.
    const bool uefi = uses(Firmware::Uefi), secure = uses(Firmware::UefiSecure);
    if ((uefi && machines::missing_firmware_reason(Firmware::Uefi)) ||
        (secure && machines::missing_firmware_reason(Firmware::UefiSecure)))
        add(Tool::FirmwareCode, firmware_row().label, firmware_row().role);
    // swtpm matters only to Secure Boot machines, and only where a software TPM can be used at
    // all.
    if (secure && machines::software_tpm_available() && !tools::present(Tool::Swtpm))
        add(Tool::Swtpm, "swtpm", "gives Secure Boot machines their TPM");
    return out;
}

}  // namespace app
