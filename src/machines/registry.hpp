// The machine registry: one runtime record per machine name, created on first use and kept for
// the life of the process, and the machine status model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "machines/guarded.hpp"

namespace machines {

struct VmStatus {
    enum class Kind { Stopped, Starting, Running, ShuttingDown, Failed };
    Kind kind = Kind::Stopped;
    // Failed: why; Stopped: an optional note on how it ended; ShuttingDown: an optional note on the
    // wait; Running: none, or why QEMU stopped the guest (QEMU runs, the guest does not).
    std::string message;

    static VmStatus stopped() { return {Kind::Stopped, {}}; }
    static VmStatus stopped(std::string note) { return {Kind::Stopped, std::move(note)}; }
    static VmStatus starting() { return {Kind::Starting, {}}; }
    static VmStatus running() { return {Kind::Running, {}}; }
    static VmStatus shutting_down() { return {Kind::ShuttingDown, {}}; }
    static VmStatus shutting_down(std::string note) { return {Kind::ShuttingDown, std::move(note)}; }
    static VmStatus guest_stopped(std::string why) { return {Kind::Running, std::move(why)}; }
    static VmStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    // Starting, Running or ShuttingDown: QEMU is, or is about to be, there.
    bool is_active() const { return kind == Kind::Starting || kind == Kind::Running || kind == Kind::ShuttingDown; }
    // QEMU is there but has stopped the guest for good (an internal error, a panic).
    bool is_guest_stopped() const { return kind == Kind::Running && !message.empty(); }
    bool operator==(const VmStatus&) const = default;
};

// How the guest takes a running shut-down's power-button press.
enum class ShutdownWait : std::uint8_t {
    Asked,    // pressed; the guest has had less than the patience to power off
    Overdue,  // still not off after the patience: the user may Force Off, or keep waiting
    Deaf,     // the guest does not listen to the button at all
    Unreachable,  // QEMU runs but its monitor cannot be reached: the guest cannot be asked at all
};

// Why QEMU stopped a guest, as the rail shows it.
struct GuestStop {
    std::string why;                     // "The guest stopped: …"
    std::vector<std::string> log_lines;  // the last lines of QEMU's log that tell about it
    bool accelerator_cause = false;      // software emulation would likely run it
};

// One statistics sample of a machine's QEMU process.
struct StatSample {
    std::uint64_t rss_bytes = 0;
    float cpu_percent = 0;
};

inline constexpr std::size_t HISTORY_LEN = 180;

struct VmShared {
    WatchCell<VmStatus> status{VmStatus::stopped()};
    Guarded<std::optional<platform::Child>> child;   // the QEMU this process started
    Guarded<std::optional<platform::Child>> viewer;  // the console viewer
    Guarded<std::optional<std::chrono::system_clock::time_point>> started_at;
    Guarded<std::deque<StatSample>> stats_history;
    Guarded<std::optional<std::string>> guest_status;
    // The RAM the running guest was given, in MiB, when known: a later change of the profile
    // reaches it only at the next start.
    Guarded<std::optional<std::uint32_t>> guest_ram_mb;
    Guarded<std::optional<std::string>> spice_ticket;
    std::atomic<std::uint64_t> viewer_generation{0};
    Guarded<std::optional<platform::Pid>> adopted_pid;  // a QEMU adopted by the background scan
    std::atomic<bool> force_off{false};                 // the running shut-down is to stop waiting for the guest
    // A viewer was opened for this run of the machine (cleared when it starts or is adopted).
    std::atomic<bool> viewer_opened{false};
    // Adopted with a shut-down that the last run of the program left unfinished.
    std::atomic<bool> unfinished_shutdown{false};
    Guarded<std::optional<platform::Child>> tpm;        // the software TPM beside the QEMU started here
    std::atomic<ShutdownWait> shutdown_wait{ShutdownWait::Asked};
    Guarded<std::optional<GuestStop>> guest_stop;       // set while QEMU holds a guest it stopped
    Guarded<std::string> accelerator;                   // "-accel" of the QEMU started here (empty: unknown)
    std::string name;  // the machine's name, set once when the record is made
};

// The machine's record, created on first use; never fails and never moves.
VmShared& shared_for(const std::string& name);
// Every record, in no particular order (the registry lock is held only while copying the list).
std::vector<VmShared*> all_records();
// The names of the machines now starting, running or shutting down, sorted.
std::vector<std::string> active_names();

// A copy of the machine's status (Stopped for a name never seen before).
VmStatus current_status(const std::string& name);
// Replaces the status; readers see it at their next read.
void set_status(VmShared& vm, VmStatus status);

}  // namespace machines
