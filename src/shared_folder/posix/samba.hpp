// The Linux form of the airlock: the shared folder published as a Samba user share that only the
// current user may use, through Samba's `net usershare`. Nothing here needs administrator rights.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "tasks/task.hpp"

namespace shared_folder::samba {

// How long one `net` may run before it is killed; it only reads and writes small files.
inline constexpr std::chrono::seconds NET_TIME_LIMIT{10};

// Runs `net` (with "-s CONF" first when a private Samba configuration is named) with these
// arguments, each handed over as one value, never through a shell. Fails with a text saying what
// is missing when Samba is not installed, or that it was stopped for taking too long.
tasks::Task<common::Result<platform::Output>> run_net(std::vector<std::string> args);

// The access list of the share: full control for the current account and no one else. The account
// is named by its Unix SID, which needs no name look-up through a running Samba.
std::string owner_acl();
// The arguments that publish the folder as the share.
std::vector<std::string> add_args(const std::filesystem::path& folder);

// What a failing `net` said, turned into what is missing and the command that fixes it; none
// when its complaint is not about how Samba is set up.
std::optional<std::string> diagnose(std::string_view complaint);

namespace testing {
// Replaces the time limit for `net` (none restores it), so the time-out is seen quickly.
void set_net_time_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace shared_folder::samba
