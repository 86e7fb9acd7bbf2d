// The airlock on Linux: `net usershare add` opens it, `net usershare delete` and smbd's own
// close-share close it, and it counts as open only while the share is this account's and an SMB
// server on this host answers for it. Every verdict comes from asking Samba afterwards, as on
// Windows.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/posix/samba.hpp"
#include "shared_folder/shared_folder.hpp"
#include "tools/tools.hpp"

namespace shared_folder {
namespace samba {
namespace {

using common::err;
using common::fill;

constexpr auto SESSION_POLL = std::chrono::milliseconds(100);

std::mutex g_mutex;
std::optional<std::string> g_problem;
// What the last Close could not do (sessions it had no right to end), and which smbd was
// serving then. Without the right to list sessions no status check sees them either, so the
// folder counts as open until a Close or an Open succeeds, no server answers any more, or that
// smbd has been replaced (its sessions end with it).
struct CloseProblem {
    std::string text;
    std::optional<platform::Pid> server;
};
std::optional<CloseProblem> g_close_problem;

void note_problem(std::optional<std::string> problem) {
    std::lock_guard lock(g_mutex);
    g_problem = std::move(problem);
}

// Why no server answered for the share at the last Open or status check of an open share; it
// stays on screen, asked again by each status check, until a server answers.
std::optional<std::string> g_server_problem;

void note_server_problem(std::optional<std::string> problem) {
    std::lock_guard lock(g_mutex);
    g_server_problem = std::move(problem);
}

bool server_problem_noted() {
    std::lock_guard lock(g_mutex);
    return g_server_problem.has_value();
}

bool refused_text(std::string_view problem) { return problem.starts_with("no SMB server answers"); }

void note_close_problem(std::optional<CloseProblem> problem) {
    std::lock_guard lock(g_mutex);
    g_close_problem = std::move(problem);
}

// "-s CONF" for the tools that take the configuration that way.
std::vector<std::string> with_config(std::vector<std::string> args) {
    if (auto conf = tools::samba_config()) args.insert(args.begin(), {"-s", common::path_text(*conf)});
    return args;
}

// Samba is several packages' worth here: `net` makes the share, smbd serves it, testparm reads
// its settings and smbclient asks the server whether it serves the share.
std::optional<std::string> missing_program(bool with_client) {
    std::vector<std::filesystem::path> programs = {tools::path(tools::Tool::SambaNet),
                                                   tools::path(tools::Tool::SambaServer),
                                                   program_path(Program::Testparm)};
    if (with_client) programs.push_back(program_path(Program::Client));
    for (const auto& program : programs) {
        std::error_code ec;
        if (!std::filesystem::exists(program, ec)) return not_installed(program);
    }
    return std::nullopt;
}

// What a tool said, its error stream first: that is where it explains itself.
std::string complaint(const platform::Output& out) {
    if (auto e = common::trimmed(common::utf8_lossy(out.err)); !e.empty()) return e;
    if (auto o = common::trimmed(common::utf8_lossy(out.out)); !o.empty()) return o;
    return fill("it ended with status {}", out.status.code);
}

// One of Samba's settings as the configuration in use gives it.
tasks::Task<common::Result<std::string>> setting(std::string name) {
    std::vector<std::string> args = {"-s", "--parameter-name=" + name};
    if (auto conf = tools::samba_config()) args.push_back(common::path_text(*conf));
    auto call = run_samba(program_path(Program::Testparm), std::move(args));
    auto ran = co_await std::move(call);
    if (!ran) co_return std::move(ran).take_error();
    if (!ran->status.success()) co_return err(fill("testparm could not read Samba's settings: {}", complaint(*ran)));
    co_return common::trimmed(common::utf8_lossy(ran->out));
}

std::string account_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return fill("uid {}", static_cast<unsigned long>(uid));
}

// Who holds the share name, from the owner of its file in Samba's user-share folder.
tasks::Task<std::string> holder_of(std::string name) {
    auto ask = setting("usershare path");
    auto dir = co_await std::move(ask);
    if (!dir || dir->empty()) co_return std::string("(an account Samba does not name)");
    struct stat st{};
    const auto file = common::path_from_utf8(*dir) / common::ascii_lower(name);
    if (::lstat(file.c_str(), &st) != 0) co_return std::string("(an account Samba does not name)");
    co_return account_of(st.st_uid);
}

std::string held_text(const std::string& name, const std::string& account) {
    return fill("the share name {} is held by account {} on this host — guests connecting to it reach that "
                "account's folder -- only that account can withdraw it (net usershare delete {}), or an "
                "administrator",
                name, account, name);
}

struct ShareState {
    enum class Kind { Absent, Ours, Theirs } kind = Kind::Absent;
    std::string holder;  // Theirs: the account that holds the name
};

// Whose share the name is, if anyone's: net lists only the caller's own shares unless asked
// for everyone's.
tasks::Task<common::Result<ShareState>> share_state() {
    const std::string name = share_name();
    for (bool everyone : {true, false}) {
        std::vector<std::string> args = {"usershare", "info"};
        if (everyone) args.push_back("--long");
        args.push_back(name);
        auto call = run_net(std::move(args));
        auto ran = co_await std::move(call);
        if (!ran) co_return std::move(ran).take_error();
        if (!ran->status.success()) {
            auto said = complaint(*ran);
            co_return err(
                diagnose(said).value_or(fill("Samba could not tell whether the share is open: {}", said)));
        }
        if (everyone) {
            if (!lists_share(ran->out, name)) co_return ShareState{};
            continue;
        }
        if (lists_share(ran->out, name)) co_return ShareState{ShareState::Kind::Ours, {}};
        auto who = holder_of(name);
        auto holder = co_await std::move(who);
        co_return ShareState{ShareState::Kind::Theirs, std::move(holder)};
    }
    co_return ShareState{};
}

// An anonymous tree connection to the share on the configured port on loopback, where QEMU's
// user network takes the guests: a server refuses it for a share it knows, and says when it
// does not know the share.
struct ServerAnswer {
    platform::Output said;
    int port = 445;
};
tasks::Task<common::Result<ServerAnswer>> ask_server() {
    auto ask = setting("smb ports");
    auto ports = co_await std::move(ask);
    const int port = first_port(ports ? *ports : std::string());
    auto call = run_samba(program_path(Program::Client),
                          with_config({"-N", "-p", std::to_string(port), "//127.0.0.1/" + share_name(), "-c", "exit"}));
    auto ran = co_await std::move(call);
    if (!ran) co_return std::move(ran).take_error();
    co_return ServerAnswer{std::move(*ran), port};
}

// Whether an SMB server on this host answers for the share.
tasks::Task<common::Result<void>> server_answers() {
    auto ask = ask_server();
    auto answer = co_await std::move(ask);
    if (!answer) co_return std::move(answer).take_error();
    if (auto problem = server_problem(answer->said, answer->port, share_name())) co_return err(*problem);
    co_return common::success();
}

// Whether any SMB server listens there, whatever it serves.
tasks::Task<common::Result<bool>> server_listening() {
    auto ask = ask_server();
    auto answer = co_await std::move(ask);
    if (!answer) co_return std::move(answer).take_error();
    co_return !refused(answer->said);
}

enum class Sessions { Known, NoRights };
struct SessionList {
    Sessions kind = Sessions::Known;
    std::vector<platform::Pid> pids;
};

// The smbd processes serving a connection to the share. Only an administrator may ask smbd.
tasks::Task<common::Result<SessionList>> sessions() {
    auto call = run_samba(program_path(Program::Status), with_config({"-S", "--json"}));
    auto ran = co_await std::move(call);
    if (!ran) co_return std::move(ran).take_error();
    const std::string said = complaint(*ran);
    if (said.find("only works as root") != std::string::npos) co_return SessionList{Sessions::NoRights, {}};
    if (!ran->status.success()) co_return err(fill("smbstatus could not list the sessions: {}", said));
    auto pids = session_pids(ran->out, share_name());
    if (!pids) co_return std::move(pids).take_error();
    co_return SessionList{Sessions::Known, std::move(*pids)};
}

std::string no_rights_text(const std::string& name) {
    return fill("the share {} is withdrawn, but sessions already connected to it may go on until they end -- "
                "ending them needs administrator rights: sudo systemctl restart smbd (sudo smbcontrol smbd "
                "close-share {} ends only these, but without those rights this section cannot see that they ended)",
                name, name);
}

// The process id of the smbd serving this host, from its pid file, which anyone may read.
tasks::Task<std::optional<platform::Pid>> server_pid() {
    auto ask = setting("pid directory");
    auto dir = co_await std::move(ask);
    if (!dir || dir->empty()) co_return std::nullopt;
    std::ifstream in(common::path_from_utf8(*dir) / "smbd.pid");
    char text[32] = {};
    in.read(text, sizeof text - 1);
    platform::Pid pid = 0;
    for (char c : std::string_view(text, static_cast<std::size_t>(in.gcount()))) {
        if (c == '\n') break;
        if (c < '0' || c > '9') co_return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 1) co_return std::nullopt;
    co_return pid;
}

// Whether a Close left sessions it could not see, and the smbd that served them then.
std::optional<std::optional<platform::Pid>> close_problem_server() {
    std::lock_guard lock(g_mutex);
    if (!g_close_problem) return std::nullopt;
    return g_close_problem->server;
}

// Waits until smbd lists no session of the share, up to the limit; the sessions still there.
tasks::Task<common::Result<SessionList>> sessions_after(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ask = sessions();
        auto now = co_await std::move(ask);
        if (!now || now->pids.empty() || std::chrono::steady_clock::now() >= deadline) co_return now;
        co_await tasks::sleep_for(SESSION_POLL);
    }
}

// Ends every session of the share: smbd's close-share first (it leaves the clients' other
// shares alone), then the sessions' own processes. Succeeds only once smbd lists none.
// Without the right to list sessions, none is known to be left when no server answers on
// loopback (where guests come in), when the smbd serving the last Close that left some has been
// replaced, or when no share of ours was open to connect to.
tasks::Task<common::Result<void>> end_sessions(bool withdrew_now) {
    const std::string name = share_name();
    auto ask = sessions();
    auto before = co_await std::move(ask);
    if (!before) co_return std::move(before).take_error();
    if (before->kind == Sessions::NoRights) {
        auto probe = server_listening();
        auto listening = co_await std::move(probe);
        if (!listening) co_return std::move(listening).take_error();
        if (!*listening) co_return common::success();
        auto recorded = close_problem_server();
        if (!recorded && !withdrew_now) co_return common::success();
        if (recorded && *recorded) {
            auto which = server_pid();
            auto now = co_await std::move(which);
            if (now && *now != **recorded) co_return common::success();
        }
        co_return err(no_rights_text(name));
    }
    if (before->pids.empty()) co_return common::success();
    auto call = run_samba(program_path(Program::Control), with_config({"smbd", "close-share", name}));
    auto told = co_await std::move(call);
    (void)told;  // judged by the sessions afterwards
    auto wait = sessions_after(testing::session_end_limit());
    auto after = co_await std::move(wait);
    if (!after) co_return std::move(after).take_error();
    if (after->pids.empty()) co_return common::success();
    // Only processes that are smbd's: a listed id may have been given to another process since.
    const auto servers = platform::processes_of(tools::path(tools::Tool::SambaServer));
    for (auto pid : after->pids)
        if (std::any_of(servers.begin(), servers.end(), [&](const auto& p) { return p.pid == pid; }))
            (void)platform::kill_process(pid);
    auto again = sessions_after(testing::session_end_limit());
    auto last = co_await std::move(again);
    if (!last) co_return std::move(last).take_error();
    if (last->pids.empty()) co_return common::success();
    std::vector<std::string> pids;
    for (auto pid : last->pids) pids.push_back(std::to_string(pid));
    co_return err(fill("{} session(s) still connected to the share {} after it was withdrawn (smbd process {}) -- "
                       "ending them needs administrator rights: sudo smbcontrol smbd close-share {}",
                       last->pids.size(), name, common::join(pids, ", "), name));
}

// Creates the folder and then restricts it. open calls this before run_net publishes the share, so
// a folder that cannot be locked down is never published.
common::Result<void> prepare_folder(const std::filesystem::path& dir) {
    if (auto made = platform::create_dir_all(dir); !made)
        return err(fill("could not create the shared folder {}: {}", common::path_text(dir), made.error()));
    // Samba serves the folder as the signed-in user, who is its owner; nobody else needs to read it.
    auto locked = platform::lock_down_dir(dir);
    if (!locked.ok())
        return err(fill("could not lock down the shared folder {} -- refusing to publish it unprotected: {}",
                        common::path_text(dir), locked.message));
    return common::success();
}

tasks::Task<void> withdraw() {
    auto call = run_net({"usershare", "delete", share_name()});
    (void)co_await std::move(call);
}

// --- the airlock's operations --------------------------------------------------------------------

// Open only while the share is ours and served; closed with sessions still connected is open too.
tasks::Task<bool> is_open() {
    if (auto missing = missing_program(true)) {
        note_problem(*missing);
        co_return false;
    }
    auto ask = share_state();
    auto state = co_await std::move(ask);
    if (!state) {
        note_problem(state.error());
        co_return false;
    }
    if (state->kind == ShareState::Kind::Theirs) {
        note_problem(held_text(share_name(), state->holder));
        co_return false;
    }
    if (state->kind == ShareState::Kind::Ours) {
        auto check = server_answers();
        auto served = co_await std::move(check);
        note_problem(std::nullopt);
        note_server_problem(served ? std::nullopt : std::optional<std::string>(served.error()));
        co_return served.ok();
    }
    // Closed. The server and the sessions are asked about only while an earlier Open or Close
    // left something to say about them, so the status check at start-up stays one question.
    note_problem(std::nullopt);
    if (server_problem_noted()) {
        auto probe = ask_server();
        auto answer = co_await std::move(probe);
        if (answer && refused(answer->said)) {
            note_server_problem(server_problem(answer->said, answer->port, share_name()));
            note_close_problem(std::nullopt);
            co_return false;
        }
        note_server_problem(std::nullopt);
    }
    auto recorded = close_problem_server();
    if (!recorded) co_return false;
    auto list = sessions();
    auto connected = co_await std::move(list);
    if (!connected) co_return true;
    if (connected->kind == Sessions::Known) {
        if (connected->pids.empty()) {
            note_close_problem(std::nullopt);
            co_return false;
        }
        note_problem(fill("{} session(s) are still connected to the share {} -- Close ends them",
                          connected->pids.size(), share_name()));
        co_return true;
    }
    // Sessions this account may not see end with their server.
    auto probe = server_listening();
    auto listening = co_await std::move(probe);
    auto which = server_pid();
    auto now = co_await std::move(which);
    if ((listening && !*listening) || (now && *recorded && *now != **recorded)) {
        note_close_problem(std::nullopt);
        co_return false;
    }
    co_return true;
}

// Nothing is made before Samba has answered, and what Open made is withdrawn again when no
// server answers for it, so a later smbd never serves a share the section calls closed.
tasks::Task<common::Outcome> open() {
    if (auto missing = missing_program(true)) {
        note_problem(*missing);
        co_return err(*missing);
    }
    auto ask = share_state();
    auto before = co_await std::move(ask);
    note_problem(before ? std::nullopt : std::optional<std::string>(before.error()));
    if (!before) co_return err(before.error());
    if (before->kind == ShareState::Kind::Theirs) {
        auto text = held_text(share_name(), before->holder);
        note_problem(text);
        co_return err(text);
    }
    if (auto ready = prepare_folder(shared_dir()); !ready) co_return err(ready.error());
    // An existing share of ours under the same name is replaced by this one.
    auto call = run_net(add_args(shared_dir()));
    auto ran = co_await std::move(call);
    if (!ran) co_return err(ran.error());
    if (!ran->status.success()) {
        auto said = complaint(*ran);
        auto problem = diagnose(said);
        if (problem) note_problem(problem);
        co_return err(problem.value_or(fill("Samba refused to open the share: {}", said)));
    }
    auto check = share_state();
    auto after = co_await std::move(check);
    if (!after) co_return err(after.error());
    if (after->kind != ShareState::Kind::Ours) co_return err("share still not present after net usershare add");
    auto serve = server_answers();
    auto served = co_await std::move(serve);
    if (!served) {
        auto undo = withdraw();
        co_await std::move(undo);
        note_server_problem(served.error());
        // No server, no session left over from an earlier Close either.
        if (refused_text(served.error())) note_close_problem(std::nullopt);
        co_return err(served.error());
    }
    note_server_problem(std::nullopt);
    note_close_problem(std::nullopt);
    co_return std::string("Share is open");
}

// Deleting a share that is not there fails; only the state afterwards counts. Another account's
// share of the name is not ours to withdraw, nor are its sessions.
tasks::Task<common::Outcome> close() {
    if (auto missing = missing_program(false)) co_return err(*missing);
    auto ask = share_state();
    auto before = co_await std::move(ask);
    if (!before) co_return err(before.error());
    if (before->kind == ShareState::Kind::Theirs) co_return std::string("Share is closed");
    if (before->kind == ShareState::Kind::Ours) {
        auto call = run_net({"usershare", "delete", share_name()});
        auto ran = co_await std::move(call);
        if (!ran) co_return err(ran.error());
        auto check = share_state();
        auto after = co_await std::move(check);
        if (!after) co_return err(after.error());
        if (after->kind == ShareState::Kind::Ours)
            co_return err(fill("share still present after net usershare delete: {}", complaint(*ran)));
    }
    auto end = end_sessions(before->kind == ShareState::Kind::Ours);
    auto ended = co_await std::move(end);
    if (!ended) {
        auto which = server_pid();
        auto server = co_await std::move(which);
        note_close_problem(CloseProblem{ended.error(), server});
        co_return err(ended.error());
    }
    note_close_problem(std::nullopt);
    co_return std::string("Share is closed");
}

std::optional<std::string> problem() {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> parts;
    for (const auto* text : {g_problem ? &*g_problem : nullptr, g_server_problem ? &*g_server_problem : nullptr,
                             g_close_problem ? &g_close_problem->text : nullptr})
        if (text) parts.push_back(*text);
    if (parts.empty()) return std::nullopt;
    return common::join(parts, "\n");
}

}  // namespace
}  // namespace samba

std::string share_name() { return samba::share_name_for(platform::account_principal(), ::geteuid()); }

// The functions from here on are the Linux side of the general interface and pass each call to the
// samba namespace.
tasks::Task<bool> is_open() { return samba::is_open(); }
tasks::Task<common::Outcome> open() { return samba::open(); }
tasks::Task<common::Outcome> close() { return samba::close(); }

std::optional<std::string> setup_problem() { return samba::problem(); }

std::string_view waiting_text() { return "Waiting for Samba…"; }

std::optional<std::string> sign_in_note() {
    const std::string name = platform::account_principal();
    return common::fill("Guests sign in as {} with that account's Samba password (setting it the first time needs "
                        "administrator rights: sudo smbpasswd -a {})",
                        name, name);
}

}  // namespace shared_folder
