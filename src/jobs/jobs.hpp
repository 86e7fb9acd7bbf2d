// The job registry: every long user-visible operation is recorded with its kind, target,
// description, duration and outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "tasks/task.hpp"

namespace jobs {

enum class JobKind : std::uint8_t { Machine = 0, Checkpoint = 1, Backup = 2, SharedFolder = 3, Create = 4 };
enum class JobState : std::uint8_t { Running = 0, Succeeded = 1, Failed = 2 };

inline constexpr std::size_t MAX_JOBS = 200;

struct Job {
    std::string target;
    std::string description;
    std::string result;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::duration> elapsed;
    std::uint64_t id = 0;
    JobState state = JobState::Running;
    JobKind kind = JobKind::Machine;
};

struct Finished {
    std::uint64_t id;
    JobKind kind;
    JobState state;
};

std::uint64_t push(JobKind kind, std::string target, std::string description);
void finish(std::uint64_t id, const common::Outcome& outcome);
// Records the job, then runs the operation as a detached task that finishes the record with its
// outcome. Returns at once.
std::uint64_t run(JobKind kind, std::string target, std::string description, tasks::Task<common::Outcome> operation);

std::vector<Job> snapshot();
std::size_t running_count();
// Every finished job, oldest first, whose id is not yet in `seen`; their ids are added to it.
std::vector<Finished> finished_since(std::unordered_set<std::uint64_t>& seen);

}  // namespace jobs
