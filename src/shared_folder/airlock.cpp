#include "common/text.hpp"
#include "shared_folder/shared_folder.hpp"
#include "vm_profile/locations.hpp"

namespace shared_folder {

std::filesystem::path shared_dir() { return vm_profile::vm_dir() / "shared"; }
std::filesystem::path password_file() { return vm_profile::vm_dir() / ".smb-share-pw"; }

// QEMU's user network shows the host to every guest at this address.
std::string guest_address() { return common::fill("\\\\10.0.2.2\\{}", share_name()); }

namespace powershell {

tasks::Task<bool> is_open() {
    auto ask = run_powershell(status_script());
    auto out = co_await std::move(ask);
    co_return out && common::trim(*out) == "OPEN";
}

// The elevated script's own result is not known (a declined prompt looks like success), so the
// share's state afterwards is the verdict.
tasks::Task<common::Outcome> open() {
    auto request = run_elevated(open_script(shared_dir(), password_file()));
    auto ran = co_await std::move(request);
    if (!ran) co_return std::move(ran).take_error();
    auto check = is_open();
    if (co_await std::move(check)) co_return std::string("Share is open");
    co_return common::err("share still not present after the elevated request -- UAC prompt declined?");
}

tasks::Task<common::Outcome> close() {
    auto request = run_elevated(close_script());
    auto ran = co_await std::move(request);
    if (!ran) co_return std::move(ran).take_error();
    auto check = is_open();
    if (!co_await std::move(check)) co_return std::string("Share is closed");
    co_return common::err("share still present after the elevated request -- UAC prompt declined?");
}

}  // namespace powershell

tasks::Task<void> report_share_status(tasks::Sender<bool> answer) {
    auto check = is_open();
    answer.send(co_await std::move(check));
}

}  // namespace shared_folder
