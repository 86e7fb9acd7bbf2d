#include "common/text.hpp"
#include "shared_folder/shared_folder.hpp"
#include "vm_profile/locations.hpp"

namespace shared_folder {

std::filesystem::path shared_dir() { return vm_profile::vm_dir() / "shared"; }
std::filesystem::path password_file() { return vm_profile::vm_dir() / ".smb-share-pw"; }

// QEMU's user network shows the host to every guest at this address.
std::string guest_address() { return common::fill("\\\\10.0.2.2\\{}", share_name()); }

namespace powershell {

namespace {

// The share's state as the status script tells it, or why it told nothing.
tasks::Task<common::Result<bool>> share_state() {
    auto ask = run_powershell(status_script());
    auto out = co_await std::move(ask);
    if (!out) co_return common::err(common::fill("PowerShell could not be asked about the share: {}", out.error()));
    const auto answer = common::trim(*out);
    if (answer == "OPEN") co_return true;
    if (answer == "CLOSED") co_return false;
    if (answer.empty()) co_return common::err("PowerShell printed nothing when asked whether the share exists");
    co_return common::err(common::fill("PowerShell answered \"{}\" when asked whether the share exists", answer));
}

// After the elevated request: the state it was to reach, or what stood in its way.
tasks::Task<common::Outcome> judge(bool want_open) {
    auto check = share_state();
    auto state = co_await std::move(check);
    if (!state) co_return std::move(state).take_error();
    if (*state == want_open) co_return std::string(want_open ? "Share is open" : "Share is closed");
    co_return common::err(want_open ? "share still not present after the elevated request -- UAC prompt declined?"
                                    : "share still present after the elevated request -- UAC prompt declined?");
}

}  // namespace

tasks::Task<bool> is_open() {
    auto ask = share_state();
    auto state = co_await std::move(ask);
    co_return state && *state;
}

// The elevated script's own result is not known (a declined prompt looks like success), so the
// share's state afterwards is the verdict.
tasks::Task<common::Outcome> open() {
    auto request = run_elevated(open_script(shared_dir(), password_file()));
    auto ran = co_await std::move(request);
    if (!ran) co_return std::move(ran).take_error();
    auto verdict = judge(true);
    co_return co_await std::move(verdict);
}

tasks::Task<common::Outcome> close() {
    auto request = run_elevated(close_script());
    auto ran = co_await std::move(request);
    if (!ran) co_return std::move(ran).take_error();
    auto verdict = judge(false);
    co_return co_await std::move(verdict);
}

}  // namespace powershell

tasks::Task<void> report_share_status(tasks::Sender<bool> answer) {
    auto check = is_open();
    answer.send(co_await std::move(check));
}

}  // namespace shared_folder
