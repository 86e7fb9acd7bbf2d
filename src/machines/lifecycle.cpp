/*
 * Holds the small checks and job plumbing shared by operations that copy, replace or create a
 * machine's files.
 */
#include "machines/lifecycle.hpp"

#include "common/text.hpp"
#include "machines/registry.hpp"

namespace machines {

std::optional<std::string> machine_busy_reason(const std::string& name, const std::vector<jobs::Job>& all) {
    if (current_status(name).is_active()) return common::fill("{} is running", name);
    // Only jobs still in the Running state block, and only those whose target is exactly this
    // name.
    for (const auto& j : all)
        if (j.state == jobs::JobState::Running && j.target == name)
            return common::fill("{} is busy: \"{}\" is still running", name, j.description);
    return std::nullopt;
}

platform::CopyProgress copy_progress(jobs::ControlPtr control) {
    return [control = std::move(control)](std::uint64_t done, std::uint64_t total) {
        // Returning true lets the copy go on, so without a control it can never be cancelled from
        // here.
        if (!control) return true;
        control->report(done, total);
        return !control->cancel_requested();
    };
}

bool still_same_file(const std::filesystem::path& file, const std::optional<platform::FileSignature>& before) {
    auto now = platform::file_signature(file);
    // Compares identity, not content: a file edited in place still passes, while one deleted and
    // recreated under another inode does not. A missing signature on either side counts as
    // changed.
    return before && now && now->device == before->device && now->inode == before->inode;
}

common::Outcome answer_made(const common::Result<void>& built, tasks::Sender<common::Result<std::string>>& answer,
                            const std::string& name, std::string success) {
    if (!built) {
        answer.send(common::err(built.error()));
        return common::err(built.error());
    }
    answer.send(name);
    return success;
}

}  // namespace machines
