/*
 * Keeps a process-wide list of jobs behind one mutex, in the order they were started. A job enters
 * as Running through push, and finish later settles its state, duration and result text; run ties
 * the two together around a spawned task. Progress and cancel requests travel through the job's
 * shared Control, which has its own lock and atomics, so a reporting operation does not contend
 * for the registry. Readers get copies, never references into the list.
 */
#include "jobs/jobs.hpp"

#include <algorithm>
#include <mutex>

#include "common/wake.hpp"
#include "tasks/runtime.hpp"

namespace jobs {
namespace {

struct Registry {
    std::mutex m;
    std::vector<Job> records;
    std::uint64_t next_id = 1;
};

Registry& registry() {
    static auto* r = new Registry;  // process-wide, never torn down
    return *r;
}

tasks::Task<void> run_and_finish(std::uint64_t id, tasks::Task<common::Outcome> operation) {
    common::Outcome outcome = co_await std::move(operation);
    finish(id, outcome);
}

}  // namespace

void Control::report(std::uint64_t done, std::uint64_t total) {
    // Whole percents are compared: with a total of 1000, going from 14 to 15 stays at 1 and wakes
    // nobody, while 19 to 20 moves from 1 to 2 and does. A zero total skips the division.
    bool step;
    {
        std::lock_guard lock(m_);
        const Progress now{std::min(done, total), total};
        // The window is woken for each step of a percent, not for every report: a fast copy
        // reports far more often than a bar can show, and each wake is a frame drawn.
        step = !progress_ || progress_->total != now.total ||
               (total > 0 && progress_->done * 100 / total != now.done * 100 / total);
        progress_ = now;
        // Set once and kept even if a later report changes the total.
        if (!since_) since_ = std::chrono::steady_clock::now();
    }
    if (step) common::wake_ui();
}

std::optional<Progress> Control::progress() const {
    std::lock_guard lock(m_);
    return progress_;
}

std::optional<std::chrono::steady_clock::time_point> Control::progress_since() const {
    std::lock_guard lock(m_);
    return since_;
}

void Control::request_cancel() {
    if (cancellable_) cancel_.store(true, std::memory_order_release);
}

std::uint64_t push(JobKind kind, std::string target, std::string description, ControlPtr control) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    std::uint64_t id = r.next_id++;
    Job job;
    job.target = std::move(target);
    job.description = std::move(description);
    job.started = std::chrono::steady_clock::now();
    job.id = id;
    job.kind = kind;
    job.control = std::move(control);
    r.records.push_back(std::move(job));
    common::wake_ui();
    while (r.records.size() > MAX_JOBS) {
        auto oldest_finished = std::find_if(r.records.begin(), r.records.end(),
                                            [](const Job& j) { return j.state != JobState::Running; });
        // Running jobs are never dropped, so the list may exceed MAX_JOBS while all are running; a
        // later push trims the excess.
        if (oldest_finished == r.records.end()) break;
        r.records.erase(oldest_finished);
    }
    return id;
}

void finish(std::uint64_t id, const common::Outcome& outcome) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto it = std::find_if(r.records.begin(), r.records.end(), [id](const Job& j) { return j.id == id; });
    if (it == r.records.end()) return;
    it->elapsed = std::chrono::steady_clock::now() - it->started;
    // A request alone does not make a job Cancelled: an operation that succeeds despite it still
    // ends as Succeeded or Warned.
    const bool cancelled = !outcome.ok() && it->control && it->control->cancel_requested();
    const bool warned = outcome.ok() && it->control && it->control->warned();
    it->state = warned         ? JobState::Warned
                : outcome.ok() ? JobState::Succeeded
                : cancelled    ? JobState::Cancelled
                               : JobState::Failed;
    it->result = outcome.ok() ? outcome.value() : outcome.error();
    common::wake_ui();
}

std::uint64_t run(JobKind kind, std::string target, std::string description, tasks::Task<common::Outcome> operation,
                  ControlPtr control) {
    // Recorded before the task is spawned, so finish finds the id even if the operation completes
    // at once.
    auto id = push(kind, std::move(target), std::move(description), std::move(control));
    tasks::spawn(run_and_finish(id, std::move(operation)));
    return id;
}

bool request_cancel(std::uint64_t id) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto it = std::find_if(r.records.begin(), r.records.end(), [id](const Job& j) { return j.id == id; });
    if (it == r.records.end() || it->state != JobState::Running || !it->control || !it->control->cancellable())
        return false;
    it->control->request_cancel();
    return true;
}

std::vector<Job> snapshot() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    // The copied records share their Control with the live jobs, so progress read through them
    // stays current.
    return r.records;
}

std::size_t running_count() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    return static_cast<std::size_t>(
        std::count_if(r.records.begin(), r.records.end(), [](const Job& j) { return j.state == JobState::Running; }));
}

std::vector<Finished> finished_since(std::unordered_set<std::uint64_t>& seen) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    std::vector<Finished> out;
    // insert reports false for an id already in the set, so each finished job is returned once per
    // set. If job 2 ends before job 1, it is returned first and job 1 by a later call.
    for (const auto& j : r.records)
        if (j.state != JobState::Running && seen.insert(j.id).second) out.push_back({j.id, j.kind, j.state, j.target});
    return out;
}

}  // namespace jobs
