// The airlock on Linux: `net usershare add` opens it, `net usershare delete` closes it and
// `net usershare info` tells whether it is open. Every verdict comes from asking Samba afterwards,
// as on Windows.
#include <unistd.h>

#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "platform/paths.hpp"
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

// The pause between two looks at a running net, so its end is noticed roughly this late at worst.
constexpr auto POLL = std::chrono::milliseconds(20);
// Used only in the texts shown to the user. Without a private configuration run_net passes no -s,
// and Samba picks its own file.
constexpr std::string_view DEFAULT_CONFIG = "/etc/samba/smb.conf";
constexpr std::string_view DEFAULT_USERSHARES = "/var/lib/samba/usershares";

// Guards the two values below. It is held just long enough to copy or set one, never across a
// co_await.
std::mutex g_mutex;
// Why Samba last failed to answer or to open the share; none once it has answered. is_open sets it
// on each call, open sets it too, and close leaves it alone.
std::optional<std::string> g_problem;
// Unset means NET_TIME_LIMIT applies.
std::optional<std::chrono::milliseconds> g_limit;

std::chrono::milliseconds time_limit() {
    std::lock_guard lock(g_mutex);
    return g_limit.value_or(NET_TIME_LIMIT);
}

void note_problem(std::optional<std::string> problem) {
    std::lock_guard lock(g_mutex);
    g_problem = std::move(problem);
}

std::string config_name() {
    auto conf = tools::samba_config();
    return conf ? common::path_text(*conf) : std::string(DEFAULT_CONFIG);
}

std::string user() { return platform::account_principal(); }

// Samba is two packages' worth here: `net` makes the share, smbd serves it.
std::optional<std::string> missing_program() {
    for (auto tool : {tools::Tool::SambaNet, tools::Tool::SambaServer}) {
        auto program = tools::path(tool);
        std::error_code ec;
        // A path that cannot be examined counts as missing too, since exists returns false on an
        // error.
        if (!std::filesystem::exists(program, ec))
            return fill("Samba is not installed ({} not found) -- install it with: sudo apt install samba",
                        common::path_text(program));
    }
    return std::nullopt;
}

// What net said, its error stream first: that is where it explains itself.
std::string complaint(const platform::Output& out) {
    if (auto e = common::trimmed(common::utf8_lossy(out.err)); !e.empty()) return e;
    if (auto o = common::trimmed(common::utf8_lossy(out.out)); !o.empty()) return o;
    // Used when net printed nothing but white space, so the user still gets something to go by.
    return fill("net ended with status {}", out.status.code);
}

// Reads what a finished net printed. The pipes are only read after it ended: its answers are a
// few lines, far below what a pipe holds, and one that filled the pipe would meet the time limit.
common::Result<platform::Output> collect(std::shared_ptr<platform::Child> child, platform::ExitStatus status) {
    // Blocks while it reads, so run_net calls it through run_blocking. A stream that is not there
    // leaves its text empty.
    platform::Output out{status, {}, {}};
    auto read = [](std::optional<platform::ReadStream> stream, std::string& text) -> common::Result<void> {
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

// The share exists when net lists it under its own name.
bool lists_share(std::string_view info) {
    // Whole lines are compared, so a share whose name merely contains this one does not count, nor
    // does the name inside another share's path or comment.
    const std::string header = fill("[{}]", SHARE_NAME);
    // Running up to and including size() lets a last line without a line break, or an empty text,
    // go through the same steps.
    for (std::size_t start = 0; start <= info.size();) {
        auto nl = info.find('\n', start);
        auto line = info.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (common::trim(line) == header) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

// Whether the share exists; the error says what kept Samba from answering.
tasks::Task<common::Result<bool>> share_present() {
    // Looked at first because a missing smbd would not stop net from answering, yet nobody could
    // reach the share.
    if (auto missing = missing_program()) co_return err(*missing);
    auto call = run_net({"usershare", "info", std::string(SHARE_NAME)});
    auto ran = co_await std::move(call);
    if (!ran) co_return std::move(ran).take_error();
    // Three outcomes are kept apart: listed, not listed, and unable to tell. A net that succeeds
    // without printing the share gives false, not an error.
    if (!ran->status.success()) {
        auto said = complaint(*ran);
        co_return err(diagnose(said).value_or(fill("Samba could not tell whether the share is open: {}", said)));
    }
    co_return lists_share(ran->out);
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

}  // namespace

// Starts net, polls it until it ends or the time limit passes, then collects its output. A net
// that ran but failed is still a successful result here; callers must look at its exit status.
tasks::Task<common::Result<platform::Output>> run_net(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::SambaNet);
    if (auto conf = tools::samba_config()) cmd.args = {"-s", common::path_text(*conf)};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // With no input to read, net cannot sit waiting for an answer to a question.
    cmd.in = platform::Stdio::null();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::pipe();
    auto spawned = platform::spawn(cmd);
    if (!spawned) {
        // Only a failed start leads to this look-up, which replaces the system's error with advice
        // on installing Samba.
        if (auto missing = missing_program()) co_return err(*missing);
        co_return err(fill("could not run net: {}", spawned.error()));
    }
    // Shared with the blocking read below, so the process object and its pipes live until that
    // read is done, whichever side finishes first.
    auto child = std::make_shared<platform::Child>(std::move(*spawned));
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    // The limit is read once, so changing it does not affect a net already running.
    const auto deadline = std::chrono::steady_clock::now() + time_limit();
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) co_return err(fill("could not run net: {}", polled.error()));
        // The outer result says whether the poll worked; the inner value is the exit status, empty
        // while net is still running.
        if (*polled) {
            auto read = [child, status = **polled] { return collect(child, status); };
            auto call = tasks::run_blocking(std::move(read));
            auto got = co_await std::move(call);
            // There are two layers of failure: first the blocking task itself, then the reading
            // done inside it.
            if (!got) co_return err(fill("could not read what net said: {}", got.error()));
            if (!*got) co_return err(fill("could not read what net said: {}", got->error()));
            co_return std::move(**got);
        }
        // Tested after the poll, so a net that ended just before the deadline still has its answer
        // used. The wait after terminate collects the ended process, which would otherwise stay
        // behind as a zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)child->terminate();
            (void)child->wait();
            co_return err("Samba did not answer in time (net was stopped) -- is the system overloaded?");
        }
        // Gives the thread back between polls, so other tasks go on while net runs.
        co_await tasks::sleep_for(POLL);
    }
}

// For user id 1000 this is "S-1-22-1-1000:F", where F grants full control. The effective id is
// used.
std::string owner_acl() { return fill("S-1-22-1-{}:F", ::geteuid()); }

// net takes these by position: name, folder, comment, access list, guest setting. The last one
// refuses access without a sign-in.
std::vector<std::string> add_args(const std::filesystem::path& folder) {
    return {"usershare", "add", std::string(SHARE_NAME), common::path_text(folder), "Vandry shared folder", owner_acl(),
            "guest_ok=n"};
}

// Looks for fixed English phrases in net's output, and the first match decides. The commands are
// only part of the text for the user; nothing here runs them.
std::optional<std::string> diagnose(std::string_view said) {
    if (said.find("usershares are currently disabled") != std::string_view::npos)
        return fill("Samba user shares are turned off -- turn them on with: sudo sed -i "
                    "'/^\\[global\\]/a usershare max shares = 100' {}",
                    config_name());
    // Comes before the test for the folder, because a message about a folder that cannot be opened
    // may also say "Permission denied". That calls for membership of the group, not for a new
    // folder.
    if (said.find("Permission denied") != std::string_view::npos ||
        said.find("do not have permission to create a usershare") != std::string_view::npos)
        return fill("{} may not publish Samba user shares -- allow it with: sudo usermod -aG sambashare {} "
                    "(then log out and in again)",
                    user(), user());
    // The folder's name is what stands between this phrase and ". Error". From "cannot open
    // usershare directory /srv/us. Error No such file" it takes /srv/us; without ". Error" it
    // takes the rest of the text.
    const std::string_view key = "cannot open usershare directory ";
    if (auto at = said.find(key); at != std::string_view::npos) {
        auto rest = said.substr(at + key.size());
        auto dir = std::string(rest.substr(0, rest.find(". Error")));
        // An empty name or a lone dot means that no folder is configured, so the advice has to set
        // the path as well as create the folder.
        if (dir.empty() || dir == ".")
            return fill("Samba has no user-share folder (\"usershare path\" is not set in {}) -- set it with: "
                        "sudo sed -i '/^\\[global\\]/a usershare path = {}' {} && sudo mkdir -p {} && "
                        "sudo chgrp sambashare {} && sudo chmod 1770 {}",
                        config_name(), DEFAULT_USERSHARES, config_name(), DEFAULT_USERSHARES, DEFAULT_USERSHARES,
                        DEFAULT_USERSHARES);
        return fill("Samba's user-share folder {} does not exist -- create it with: sudo mkdir -p {} && "
                    "sudo chgrp sambashare {} && sudo chmod 1770 {}",
                    dir, dir, dir, dir);
    }
    // The callers then fall back to quoting what net said.
    return std::nullopt;
}

namespace testing {
void set_net_time_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_mutex);
    g_limit = limit;
}
}  // namespace testing

// --- the airlock's operations --------------------------------------------------------------------

namespace {

tasks::Task<bool> is_open() {
    auto ask = share_present();
    auto present = co_await std::move(ask);
    // A bool cannot carry the reason for a failure, so it is stored here for problem() to return.
    // A clear answer, open or closed, wipes an older reason.
    note_problem(present ? std::nullopt : std::optional<std::string>(present.error()));
    // "Could not tell" is reported as not open.
    co_return present && *present;
}

// Nothing is made before Samba has answered, so "Open" on a host without user shares changes
// nothing.
tasks::Task<common::Outcome> open() {
    auto ask = share_present();
    auto before = co_await std::move(ask);
    // Only whether Samba could answer matters here. An already open share does not end the call:
    // the folder is prepared and the share published again.
    note_problem(before ? std::nullopt : std::optional<std::string>(before.error()));
    if (!before) co_return err(before.error());
    if (auto ready = prepare_folder(shared_dir()); !ready) co_return err(ready.error());
    // An existing share of the same name is replaced by this one.
    auto call = run_net(add_args(shared_dir()));
    auto ran = co_await std::move(call);
    if (!ran) co_return err(ran.error());
    if (!ran->status.success()) {
        auto said = complaint(*ran);
        auto problem = diagnose(said);
        // Only a complaint about Samba's setup is stored. Any other refusal goes to the caller
        // alone, and the stored value stays empty from the first check.
        if (problem) note_problem(problem);
        co_return err(problem.value_or(fill("Samba refused to open the share: {}", said)));
    }
    // A successful exit of net is not taken as proof; the share has to show up in a fresh listing.
    auto check = share_present();
    auto after = co_await std::move(check);
    if (!after) co_return err(after.error());
    if (*after) co_return std::string("Share is open");
    co_return err("share still not present after net usershare add");
}

// Deleting a share that is not there fails; only the state afterwards counts.
tasks::Task<common::Outcome> close() {
    // Checked before anything is deleted, since the verdict further down needs both programs as
    // well.
    if (auto missing = missing_program()) co_return err(*missing);
    auto call = run_net({"usershare", "delete", std::string(SHARE_NAME)});
    auto ran = co_await std::move(call);
    // Covers a net that could not be run or was stopped. Its exit status is deliberately not
    // tested.
    if (!ran) co_return err(ran.error());
    auto check = share_present();
    auto after = co_await std::move(check);
    // If Samba cannot tell, the share is not reported as closed, because it may still be there.
    if (!after) co_return err(after.error());
    if (!*after) co_return std::string("Share is closed");
    // Quotes the delete command, not the later listing, as that is where the reason would be.
    co_return err(fill("share still present after net usershare delete: {}", complaint(*ran)));
}

// Returns a copy made under the lock, so the caller can keep it while another check replaces the
// original.
std::optional<std::string> problem() {
    std::lock_guard lock(g_mutex);
    return g_problem;
}

}  // namespace
}  // namespace samba

// The functions from here on are the Linux side of the general interface and pass each call to the
// samba namespace.
tasks::Task<bool> is_open() { return samba::is_open(); }
tasks::Task<common::Outcome> open() { return samba::open(); }
tasks::Task<common::Outcome> close() { return samba::close(); }

std::optional<std::string> setup_problem() { return samba::problem(); }

std::string_view waiting_text() { return "Waiting for Samba…"; }

std::optional<std::string> sign_in_note() {
    const std::string name = platform::account_principal();
    return common::fill(
        "Guests sign in as {} with that account's Samba password (set it once with: sudo smbpasswd -a {})", name, name);
}

}  // namespace shared_folder
