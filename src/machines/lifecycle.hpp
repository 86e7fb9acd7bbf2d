// What cloning, deleting, importing and restoring a machine share: who may touch a machine now,
// how a copy reports its progress and hears a cancel, and how a vanished source is noticed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/files.hpp"
#include "tasks/oneshot.hpp"

namespace machines {

// Why the machine's disk or profile may not be changed now: QEMU has it (or is about to), or
// another job of that machine is on its way ("{} is running", "{} is busy: \"{}\" is still
// running"). The jobs are a snapshot taken before the asking job was recorded.
std::optional<std::string> machine_busy_reason(const std::string& name, const std::vector<jobs::Job>& all);

// The copy's progress callback: reports each step to the job's control and stops the copy once a
// cancel was asked for. A null control only hears nothing.
platform::CopyProgress copy_progress(jobs::ControlPtr control);

// The job's text for a copy that ended because the user asked.
inline constexpr const char* CANCELLED_COPY = "Cancelled: the partial copy was removed";

// True when `file` is still the very file `before` described (same file, not replaced, not gone).
bool still_same_file(const std::filesystem::path& file, const std::optional<platform::FileSignature>& before);

// What a job that makes a machine tells the window and the registry: the new machine's name (or
// the error) on `answer`, then the success text (or the same error) as the job's outcome.
common::Outcome answer_made(const common::Result<void>& built, tasks::Sender<common::Result<std::string>>& answer,
                            const std::string& name, std::string success);

}  // namespace machines
