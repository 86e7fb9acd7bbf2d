/*
 * Runs PowerShell scripts, either directly with their output captured or with administrator
 * rights. For the latter, an ordinary PowerShell is started whose one command starts a second,
 * elevated one and waits for it. Both ways block, so they run through run_blocking while the
 * calling coroutine is suspended.
 */
#include "common/text.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/shared_folder.hpp"
#include "vm_profile/locations.hpp"

namespace shared_folder {
namespace {

platform::Command powershell_command(std::filesystem::path program, std::string script) {
    platform::Command cmd;
    cmd.program = std::move(program);
    // The script is a single argument, so it needs no quoting at this level.
    cmd.args = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
    cmd.in = platform::Stdio::null();
    cmd.no_window = true;
    return cmd;
}

// Starts the outer PowerShell and waits for it; its output goes nowhere.
common::Result<void> start_and_wait(platform::Command cmd) {
    auto child = platform::spawn(cmd);
    if (!child) return std::move(child).take_error();
    // The exit status is dropped: success means only that the process started and ended.
    auto status = child->wait();
    if (!status) return std::move(status).take_error();
    return common::success();
}

}  // namespace

// The script travels as base64, whose characters include no quote, so it needs no escaping.
std::string elevated_command(const std::filesystem::path& powershell, std::string_view script) {
    // The path is quoted like any other value, so an odd folder name cannot end the string early.
    return common::fill(
        "Start-Process -FilePath '{}' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','{}' "
        "-Verb RunAs -WindowStyle Hidden -Wait",
        ps_single(powershell), base64_encode(utf16le_bytes(script)));
}

tasks::Task<common::Result<std::string>> run_powershell(std::string script) {
    auto cmd = powershell_command(vm_profile::powershell_exe_path(), std::move(script));
    auto call = tasks::run_blocking([cmd = std::move(cmd)] { return platform::run_capture(cmd); });
    auto ran = co_await std::move(call);
    if (!ran) co_return common::err(common::fill("could not run powershell: {}", ran.error()));
    if (!*ran) co_return common::err(common::fill("could not run powershell: {}", ran->error()));
    // The exit status is not examined either, so the caller has to judge by the printed text.
    co_return common::utf8_lossy((*ran)->out);
}

tasks::Task<common::Result<void>> run_elevated(std::string script) {
    auto program = vm_profile::powershell_exe_path();
    auto cmd = powershell_command(program, elevated_command(program, script));
    // start_and_wait reads no pipes, and a child that filled one would never end.
    cmd.out = platform::Stdio::null();
    cmd.err = platform::Stdio::null();
    auto call = tasks::run_blocking([cmd = std::move(cmd)] { return start_and_wait(cmd); });
    auto ran = co_await std::move(call);
    // First the blocking task's own failure, then that of starting or waiting for PowerShell.
    if (!ran) co_return common::err(common::fill("could not launch elevated powershell: {}", ran.error()));
    if (!*ran) co_return common::err(common::fill("could not launch elevated powershell: {}", ran->error()));
    co_return common::success();
}

}  // namespace shared_folder
