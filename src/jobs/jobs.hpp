// The job registry: every long user-visible operation is recorded with its kind, target,
// description, duration and outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "tasks/task.hpp"

namespace jobs {

enum class JobKind : std::uint8_t {
    Machine = 0,
    Checkpoint = 1,
    Backup = 2,
    SharedFolder = 3,
    Create = 4,
    Clone = 5,
    Import = 6,
    Restore = 7,
    Delete = 8,
};
// Warned: done, but not the way it was asked for (a machine forced off instead of shut down).
enum class JobState : std::uint8_t { Running = 0, Succeeded = 1, Failed = 2, Cancelled = 3, Warned = 4 };

inline constexpr std::size_t MAX_JOBS = 200;

// The first word of a cancelled job's outcome, by convention ("Cancelled: the partial copy was
// removed").
inline constexpr const char* CANCELLED_TEXT = "Cancelled";

// A job's advance in bytes: `done` of `total`.
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
};

// The line between a running job and the window, shared by both: the operation reports how far it
// is and looks for a cancel request; the jobs pane shows the one and makes the other. Any thread
// may call any member.
class Control {
public:
    explicit Control(bool cancellable) : cancellable_(cancellable) {}

    // Records the advance; `done` is clamped to `total`.
    void report(std::uint64_t done, std::uint64_t total);
    // None until the first report.
    std::optional<Progress> progress() const;
    // When the first report came, so the time left can be worked out from the rate since then.
    std::optional<std::chrono::steady_clock::time_point> progress_since() const;

    bool cancellable() const { return cancellable_; }
    // No effect on a job that cannot be cancelled.
    void request_cancel();
    bool cancel_requested() const { return cancel_.load(std::memory_order_acquire); }
    // A success of the job is then reported as Warned.
    void mark_warning() { warned_.store(true, std::memory_order_release); }
    bool warned() const { return warned_.load(std::memory_order_acquire); }

private:
    const bool cancellable_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> warned_{false};
    mutable std::mutex m_;
    std::optional<Progress> progress_;
    std::optional<std::chrono::steady_clock::time_point> since_;
};
using ControlPtr = std::shared_ptr<Control>;

struct Job {
    std::string target;
    std::string description;
    std::string result;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::duration> elapsed;
    std::uint64_t id = 0;
    JobState state = JobState::Running;
    JobKind kind = JobKind::Machine;
    ControlPtr control;  // null for a job that neither reports progress nor can be cancelled
};

struct Finished {
    std::uint64_t id;
    JobKind kind;
    JobState state;
    std::string target;
};

std::uint64_t push(JobKind kind, std::string target, std::string description, ControlPtr control = nullptr);
// Ends the record with the outcome: Succeeded (Warned when the job's control was marked so),
// Failed, or Cancelled when the outcome is an error and the job's cancel had been asked for.
void finish(std::uint64_t id, const common::Outcome& outcome);
// Records the job, then runs the operation as a detached task that finishes the record with its
// outcome. Returns at once. The operation reports through `control`, when given.
std::uint64_t run(JobKind kind, std::string target, std::string description, tasks::Task<common::Outcome> operation,
                  ControlPtr control = nullptr);
// Asks a running, cancellable job to stop; false when there is no such job.
bool request_cancel(std::uint64_t id);

std::vector<Job> snapshot();
std::size_t running_count();
// Every finished job, oldest first, whose id is not yet in `seen`; their ids are added to it.
std::vector<Finished> finished_since(std::unordered_set<std::uint64_t>& seen);

}  // namespace jobs
