// Running Samba's tools and reading what they print. Every tool gets its arguments as separate
// values and a time limit; what they print is read as text from a local system tool, never run.
#include "shared_folder/posix/samba.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/shared_folder.hpp"
#include "tools/tools.hpp"

namespace shared_folder::samba {
namespace {

using common::err;
using common::fill;

// The gap between two looks at a running tool in run_samba. A tool can therefore be noticed as
// finished, or as out of time, about this much late.
constexpr auto POLL = std::chrono::milliseconds(20);
constexpr std::string_view DEFAULT_CONFIG = "/etc/samba/smb.conf";
constexpr std::string_view DEFAULT_USERSHARES = "/var/lib/samba/usershares";

// Guards the three overrides below, which the testing functions set. Readers copy the value out
// and let go of the lock, so it is never held while a tool runs.
std::mutex g_mutex;
std::optional<std::chrono::milliseconds> g_limit;
std::optional<std::chrono::milliseconds> g_session_limit;
std::map<Program, std::filesystem::path> g_programs;

// run_samba asks once per run, so a changed limit counts for later runs and not for one already
// waiting.
std::chrono::milliseconds time_limit() {
    std::lock_guard lock(g_mutex);
    return g_limit.value_or(NET_TIME_LIMIT);
}

// Used in advice shown to the user, so it names the file the tools are pointed at, or the usual
// one if none is set.
std::string config_name() {
    auto conf = tools::samba_config();
    return conf ? common::path_text(*conf) : std::string(DEFAULT_CONFIG);
}

std::string user() { return platform::account_principal(); }

// Reads what a finished tool printed. The pipes are only read after it ended: its answers are a
// few lines, far below what a pipe holds, and one that filled the pipe would meet the time limit.
common::Result<platform::Output> collect(std::shared_ptr<platform::Child> child, platform::ExitStatus status) {
    platform::Output out{status, {}, {}};
    auto read = [](std::optional<platform::ReadStream> stream, std::string& text) -> common::Result<void> {
        // A stream that is absent is no failure; its text just stays empty.
        if (!stream) return common::success();
        auto got = platform::read_all(*stream);
        if (!got) return std::move(got).take_error();
        text = std::move(*got);
        return common::success();
    };
    if (auto r = read(child->take_stdout(), out.out); !r) return std::move(r).take_error();
    if (auto r = read(child->take_stderr(), out.err); !r) return std::move(r).take_error();
    return out;
}

// Decides whether an account name can go into a share name unchanged. Empty names, names over 32
// bytes, capitals and non-ASCII bytes are turned down. Capitals matter because share lookups here
// ignore case, so "Anna" and "anna" would count as the same share.
bool keeps_name(std::string_view account) {
    if (account.empty() || account.size() > 32) return false;
    for (char c : account)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

std::string not_installed(const std::filesystem::path& program) {
    const bool client = program.filename() == "smbclient";
    return fill("{} is not installed ({} not found) -- installing it needs administrator rights: sudo apt install {}",
                client ? "smbclient" : "Samba", common::path_text(program), client ? "smbclient" : "samba");
}

std::filesystem::path program_path(Program program) {
    {
        // An override wins over the fixed paths. The inner block ends the lock before the switch.
        std::lock_guard lock(g_mutex);
        if (auto it = g_programs.find(program); it != g_programs.end()) return it->second;
    }
    switch (program) {
        case Program::Client: return "/usr/bin/smbclient";
        case Program::Status: return "/usr/bin/smbstatus";
        case Program::Control: return "/usr/bin/smbcontrol";
        case Program::Testparm: return "/usr/bin/testparm";
    }
    return {};
}

// Both parameters are taken by value because the coroutine outlives the call expression;
// references could dangle once it is suspended.
tasks::Task<common::Result<platform::Output>> run_samba(std::filesystem::path program, std::vector<std::string> args) {
    const std::string name = common::path_text(program.filename());
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    // With no input to read, a tool that prompts gets end of file instead of waiting for an
    // answer.
    cmd.in = platform::Stdio::null();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::pipe();
    auto spawned = platform::spawn(cmd);
    if (!spawned) {
        std::error_code ec;
        // Existence is looked at only after the start failed, to choose between installation
        // advice and the plain error. The error_code form keeps the check from throwing.
        if (!std::filesystem::exists(program, ec)) co_return err(not_installed(program));
        co_return err(fill("could not run {}: {}", name, spawned.error()));
    }
    // Shared because the reading job below holds the child as well as this coroutine.
    auto child = std::make_shared<platform::Child>(std::move(*spawned));
    // Fixed once, before the loop, on a clock that does not jump when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + time_limit();
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) co_return err(fill("could not run {}: {}", name, polled.error()));
        if (*polled) {
            // Captures copies of the pointer and the status, so the job owns all it uses wherever
            // it runs.
            auto read = [child, status = **polled] { return collect(child, status); };
            auto call = tasks::run_blocking(std::move(read));
            auto got = co_await std::move(call);
            // Two layers can fail: the outer result is the blocking job itself, the inner one is
            // what collect returned.
            if (!got) co_return err(fill("could not read what {} said: {}", name, got.error()));
            if (!*got) co_return err(fill("could not read what {} said: {}", name, got->error()));
            co_return std::move(**got);
        }
        // Checked after try_wait, so a tool that has already ended still gets its answer read,
        // even past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)child->terminate();
            (void)child->wait();
            co_return err(fill("Samba did not answer in time ({} was stopped) -- is the system overloaded?", name));
        }
        co_await tasks::sleep_for(POLL);
    }
}

// Puts "-s" and the configured file before the caller's arguments, so net works on that
// configuration. With none configured, net falls back to its own default.
tasks::Task<common::Result<platform::Output>> run_net(std::vector<std::string> args) {
    std::vector<std::string> all;
    if (auto conf = tools::samba_config()) all = {"-s", common::path_text(*conf)};
    all.insert(all.end(), args.begin(), args.end());
    auto call = run_samba(tools::path(tools::Tool::SambaNet), std::move(all));
    co_return co_await std::move(call);
}

// Gives each account its own share name. For uid 1000, "anna" ends in "-anna", while "Anna" fails
// keeps_name and ends in "-uid1000".
std::string share_name_for(std::string_view account, uid_t uid) {
    if (keeps_name(account)) return fill("{}-{}", SHARE_NAME, account);
    return fill("{}-uid{}", SHARE_NAME, static_cast<unsigned long>(uid));
}

// S-1-22-1 is Samba's SID prefix for Unix users, followed by the uid, and F grants full access.
// Effective uid 1000 gives "S-1-22-1-1000:F", which needs no lookup by account name.
std::string owner_acl() { return fill("S-1-22-1-{}:F", ::geteuid()); }

// The order is fixed by "net usershare add": name, path, comment, access list, guest setting.
std::vector<std::string> add_args(const std::filesystem::path& folder) {
    return {"usershare", "add", share_name(), common::path_text(folder), "Vandry shared folder", owner_acl(),
            "guest_ok=n"};
}

// Looks for a section header such as "[docs]", ignoring case and surrounding blanks. The whole
// line must match, so "[docs2]" or a path containing the name does not count.
bool lists_share(std::string_view info, std::string_view name) {
    const std::string header = fill("[{}]", common::ascii_lower(name));
    for (auto line : common::split_lines(info))
        if (common::ascii_lower(common::trim(line)) == header) return true;
    return false;
}

// Returns one process id per matching connection, so a process with two connections to the share
// appears twice. A matching entry without a usable id fails the whole call instead of being
// skipped, so a caller never takes a partial list for a full one.
common::Result<std::vector<platform::Pid>> session_pids(std::string_view status_json, std::string_view name) {
    // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
    auto doc = nlohmann::json::parse(status_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return err("smbstatus printed no readable answer");
    std::vector<platform::Pid> pids;
    auto tcons = doc.find("tcons");
    // No connection at all: smbstatus leaves the list out.
    if (tcons == doc.end()) return pids;
    if (!tcons->is_object()) return err("smbstatus printed no readable answer");
    const std::string wanted = common::ascii_lower(name);
    for (const auto& [id, tcon] : tcons->items()) {
        if (!tcon.is_object()) continue;
        auto service = tcon.value("service", std::string());
        if (common::ascii_lower(service) != wanted) continue;
        // Stays empty if the entry has no server_id object or no pid in it; the loop then leaves
        // pid at 0, which is rejected below.
        std::string pid_text;
        if (auto server = tcon.find("server_id"); server != tcon.end() && server->is_object())
            pid_text = server->value("pid", std::string());
        platform::Pid pid = 0;
        for (char c : pid_text) {
            // The bound is tested before multiplying, so the largest possible value is
            // 1,000,000,009, which still fits a signed 32-bit number.
            if (c < '0' || c > '9' || pid > 100'000'000) return err("smbstatus named a session without its process");
            pid = pid * 10 + (c - '0');
        }
        // Zero means no digits were found, and process 1 is init, which cannot be a session's
        // process.
        if (pid <= 1) return err("smbstatus named a session without its process");
        pids.push_back(pid);
    }
    return pids;
}

// Takes the leading number of a port list: "139 445" gives 139. Empty text, a leading non-digit,
// zero and numbers above 65535 all give 445, the standard SMB port.
int first_port(std::string_view smb_ports) {
    int port = 0;
    for (char c : common::trim(smb_ports)) {
        if (c < '0' || c > '9') break;
        port = port * 10 + (c - '0');
        // Testing after each digit also keeps a long run of digits from overflowing the int.
        if (port > 65535) return 445;
    }
    return port > 0 ? port : 445;
}

// Searches both streams, so it does not matter which one smbclient used for the status name.
bool refused(const platform::Output& client) {
    const std::string said = common::utf8_lossy(client.out + "\n" + client.err);
    for (auto s : {"NT_STATUS_CONNECTION_REFUSED", "NT_STATUS_HOST_UNREACHABLE", "NT_STATUS_IO_TIMEOUT"})
        if (said.find(s) != std::string::npos) return true;
    return false;
}

// Returns nothing when the output shows a server that answered, otherwise a message for the user.
// The order of the tests decides which message wins when the output holds several status names.
std::optional<std::string> server_problem(const platform::Output& client, int port, std::string_view name) {
    const std::string said = common::trimmed(common::utf8_lossy(client.out + "\n" + client.err));
    auto has = [&](std::string_view s) { return said.find(s) != std::string::npos; };
    // Being denied access still proves that a server is there, so it counts as an answer.
    if (client.status.success() || has("NT_STATUS_ACCESS_DENIED")) return std::nullopt;
    if (refused(client))
        return fill("no SMB server answers on 127.0.0.1:{} -- Samba's smbd is not running; starting it needs "
                    "administrator rights: sudo systemctl start smbd",
                    port);
    if (has("NT_STATUS_BAD_NETWORK_NAME"))
        return fill("the SMB server on 127.0.0.1:{} does not serve the share {} (it reads another configuration or "
                    "user-share folder) -- restarting it needs administrator rights: sudo systemctl restart smbd",
                    port, name);
    // A server that refuses anonymous callers outright still answered.
    if (has("session setup failed") || has("NT_STATUS_LOGON_FAILURE")) return std::nullopt;
    return fill("the SMB server on 127.0.0.1:{} did not answer for the share {}: {}", port, name,
                said.empty() ? fill("smbclient ended with status {}", client.status.code) : said);
}

// Turns known error texts of Samba's tools into advice with a command to run. The first match
// wins, and unknown text gives nothing, leaving the wording to the caller.
std::optional<std::string> diagnose(std::string_view said) {
    if (said.find("usershares are currently disabled") != std::string_view::npos)
        return fill("Samba user shares are turned off -- turning them on needs administrator rights: sudo sed -i "
                    "'/^\\[global\\]/a usershare max shares = 100' {}",
                    config_name());
    if (said.find("Permission denied") != std::string_view::npos ||
        said.find("do not have permission to create a usershare") != std::string_view::npos)
        return fill("{} may not publish Samba user shares -- allowing it needs administrator rights: sudo usermod "
                    "-aG sambashare {} (then log out and in again)",
                    user(), user());
    const std::string_view key = "cannot open usershare directory ";
    if (auto at = said.find(key); at != std::string_view::npos) {
        auto rest = said.substr(at + key.size());
        // Cuts the folder out of the message: "/srv/shares. Error ..." gives "/srv/shares".
        // Without ". Error" the rest of the text is taken. When the message names no folder, what
        // is left is empty or ".", which the next test treats as an unset path.
        auto dir = std::string(rest.substr(0, rest.find(". Error")));
        if (dir.empty() || dir == ".")
            return fill("Samba has no user-share folder (\"usershare path\" is not set in {}) -- setting it needs "
                        "administrator rights: sudo sed -i '/^\\[global\\]/a usershare path = {}' {} && sudo mkdir -p "
                        "{} && sudo chgrp sambashare {} && sudo chmod 1770 {}",
                        config_name(), DEFAULT_USERSHARES, config_name(), DEFAULT_USERSHARES, DEFAULT_USERSHARES,
                        DEFAULT_USERSHARES);
        return fill("Samba's user-share folder {} does not exist -- creating it needs administrator rights: sudo "
                    "mkdir -p {} && sudo chgrp sambashare {} && sudo chmod 1770 {}",
                    dir, dir, dir, dir);
    }
    return std::nullopt;
}

namespace testing {
// Passing nothing brings NET_TIME_LIMIT back.
void set_net_time_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_mutex);
    g_limit = limit;
}
void set_session_end_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_mutex);
    g_session_limit = limit;
}
// Kept apart from the limit on tool runs, so changing one leaves the other alone.
std::chrono::milliseconds session_end_limit() {
    std::lock_guard lock(g_mutex);
    return g_session_limit.value_or(SESSION_END_LIMIT);
}
// Passing no path removes the override, and program_path returns to its fixed location.
void set_program(Program program, std::optional<std::filesystem::path> path) {
    std::lock_guard lock(g_mutex);
    if (path) g_programs[program] = *path;
    else g_programs.erase(program);
}
}  // namespace testing

}  // namespace shared_folder::samba
