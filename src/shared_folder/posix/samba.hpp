// The Linux form of the airlock: the shared folder published as a Samba user share that only the
// current user may use, through Samba's `net usershare`. Publishing needs no administrator
// rights once Samba is set up for user shares; running smbd and ending other processes' sessions
// do, and the texts here say so.
#pragma once

#include <sys/types.h>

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

// How long one Samba tool may run before it is killed; each only reads and writes small files or
// asks the local server one question.
inline constexpr std::chrono::seconds NET_TIME_LIMIT{10};
// How long Close waits for smbd to end the sessions it was told to end.
inline constexpr std::chrono::seconds SESSION_END_LIMIT{5};

// The Samba programs besides `net` and `smbd` (which come from the tools module).
enum class Program { Client, Status, Control, Testparm };
std::filesystem::path program_path(Program program);
// What the section says when one of Samba's programs is missing, with the package that brings it.
std::string not_installed(const std::filesystem::path& program);

// Runs `net` (with "-s CONF" first when a private Samba configuration is named) with these
// arguments, each handed over as one value, never through a shell. Fails with a text saying what
// is missing when Samba is not installed, or that it was stopped for taking too long.
tasks::Task<common::Result<platform::Output>> run_net(std::vector<std::string> args);
// The same for any Samba program; the caller places "-s CONF" where that program wants it.
tasks::Task<common::Result<platform::Output>> run_samba(std::filesystem::path program, std::vector<std::string> args);

// The share's name on this host. Samba's user-share names are one namespace for every account,
// so each account publishes under a name of its own: "corvane-share-" and the account's name
// when Samba keeps that name as it is (lower-case letters, digits, ".", "_", "-"), else the uid.
std::string share_name_for(std::string_view account, uid_t uid);

// The access list of the share: full control for the current account and no one else. The account
// is named by its Unix SID, which needs no name look-up through a running Samba.
std::string owner_acl();
// The arguments that publish the folder as the share.
std::vector<std::string> add_args(const std::filesystem::path& folder);

// Whether `net usershare info` lists a share of that name.
bool lists_share(std::string_view info, std::string_view name);
// The processes serving a tree connection to the share, from `smbstatus -S --json`.
common::Result<std::vector<platform::Pid>> session_pids(std::string_view status_json, std::string_view name);
// The first port of Samba's "smb ports" setting as testparm prints it; 445 when it names none.
int first_port(std::string_view smb_ports);
// Whether smbclient found no SMB server at all at the address.
bool refused(const platform::Output& client);
// What an anonymous tree connection by smbclient to the share says about the server: none when
// an SMB server answered for the share (access refused to an anonymous caller counts: the
// server knows the share), else what is missing.
std::optional<std::string> server_problem(const platform::Output& client, int port, std::string_view name);

// What a failing `net` said, turned into what is missing and the command that fixes it; none
// when its complaint is not about how Samba is set up.
std::optional<std::string> diagnose(std::string_view complaint);

namespace testing {
// Replaces the time limit for Samba's tools (none restores it), so the time-out is seen quickly.
void set_net_time_limit(std::optional<std::chrono::milliseconds> limit);
// Replaces how long Close waits for sessions to end (none restores it).
void set_session_end_limit(std::optional<std::chrono::milliseconds> limit);
std::chrono::milliseconds session_end_limit();
// Puts another program in the place of one of Samba's (none restores it).
void set_program(Program program, std::optional<std::filesystem::path> path);
}  // namespace testing

}  // namespace shared_folder::samba
