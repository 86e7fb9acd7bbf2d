/*
 * Starts a swtpm process for a machine and hands back its handle once the control socket has
 * appeared. The checks on the program, the socket's length and commas come first, so a refusal
 * there leaves folders and processes untouched. Then the state folder is made private, a swtpm
 * already using it is ended, the old socket is removed and the new process is spawned. The state
 * folder's path links one run to the next: it is part of an argument by which a later start
 * recognises the process to end.
 */
#include "machines/tpm.hpp"

#include <chrono>
#include <system_error>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

namespace fs = std::filesystem;
using common::err;


constexpr std::size_t MAX_SOCKET_PATH = 100;
constexpr auto READY_LIMIT = std::chrono::seconds(5);
constexpr auto READY_STEP = std::chrono::milliseconds(20);

// Looks at the entry itself without following a link, so a dangling link counts as there.
bool entry_there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// swtpm splits its option values at every comma and knows no escape for one.
std::optional<std::string> comma_refusal(const fs::path& p, const char* what) {
    if (common::path_text(p).find(',') == std::string::npos) return std::nullopt;
    return common::fill("The {} {} holds a comma, which swtpm cannot take in a path — move the machine's disk to a folder "
                "without one",
                what, common::path_text(p));
}

// Both the launch and end_leftovers build the argument here; if the two spellings differed,
// left-overs would no longer be recognised. "/vms/a" gives "dir=/vms/a,mode=0600".
std::string state_option(const fs::path& state) { return "dir=" + common::path_text(state) + ",mode=0600"; }

// A swtpm whose QEMU never connected keeps the state folder locked; it belongs to nobody now.
void end_leftovers(const fs::path& state) {
    const auto wanted = state_option(state);
    for (const auto& p : platform::processes_of(tools::fixed_path(tools::Tool::Swtpm)))
        for (const auto& a : p.args)
            if (a == wanted) {
                platform::kill_process(p.pid);
                break;
            }
}

}  // namespace

bool software_tpm_available() { return !tools::fixed_path(tools::Tool::Swtpm).empty(); }

common::Result<fs::path> tpm_socket_path(const std::string& name) {
    auto path = vm_profile::qmp_runtime_dir() / common::path_from_utf8(name + ".tpm");
    // Counted in the path's native units, bytes on POSIX, so an "é" in UTF-8 takes two; a length
    // of exactly 100 still passes.
    auto len = path.native().size();
    if (len > MAX_SOCKET_PATH)
        return err(common::fill("TPM socket path is {} characters, over the {}-character AF_UNIX limit ({}); use a shorter VM "
                        "name",
                        len, MAX_SOCKET_PATH, common::path_text(path)));
    return path;
}

tasks::Task<common::Result<platform::Child>> start_software_tpm(vm_profile::VmProfile profile) {
    const auto program = tools::path(tools::Tool::Swtpm);
    if (program.empty() || !entry_there(program))
        co_return err(common::fill("{} not found at {} — Secure Boot machines need it for their TPM; get it from {}",
                           tools::file_name(tools::Tool::Swtpm), common::path_text(program),
                           tools::download_page(tools::Tool::Swtpm)));
    auto socket = tpm_socket_path(profile.name);
    if (!socket) co_return std::move(socket).take_error();
    const auto state = vm_profile::tpm_state_path(profile);
    if (auto why = comma_refusal(state, "TPM state folder")) co_return err(*why);
    if (auto why = comma_refusal(*socket, "TPM socket")) co_return err(*why);
    auto made = platform::create_private_dir(state);
    if (!made) co_return err(common::fill("could not create the TPM state folder {}: {}", common::path_text(state), made.error()));
    if (!made->ok())
        co_return err(common::fill("could not make the TPM state folder {} private: {}", common::path_text(state), made->message));
    end_leftovers(state);
    // An old socket left here would end the wait below at once, before the new swtpm had made its
    // own.
    platform::remove_file_quietly(*socket);

    auto log = vm_profile::qmp_runtime_dir() / common::path_from_utf8(profile.name + ".swtpm.log");
    if (auto created = platform::write_private_file(log, ""); !created)
        co_return err(common::fill("could not create {}: {}", common::path_text(log), created.error()));
    platform::Command cmd;
    cmd.program = program;
    cmd.args = {"socket", "--tpm2", "--tpmstate", state_option(state), "--ctrl", "type=unixio,path=" + common::path_text(*socket),
                "--terminate"};
    cmd.err = platform::Stdio::to_file(log);
    // Each error return below drops the handle, which ends a swtpm that never became ready.
    cmd.kill_on_drop = true;
    auto child = platform::spawn(cmd);
    if (!child) co_return err(common::fill("could not start {}: {}", tools::file_name(tools::Tool::Swtpm), child.error()));
    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    // Only the entry is looked for: a trial connection would, because of --terminate, end swtpm as
    // soon as it closed.
    while (!entry_there(*socket)) {
        auto ended = child->try_wait();
        // Gives up when the child's state cannot be read, when it has exited, or after 5 seconds,
        // which is at most about 250 looks 20 ms apart.
        if (!ended || ended->has_value() || std::chrono::steady_clock::now() >= deadline) {
            auto said = common::trimmed(platform::read_file(log).value_or(""));
            co_return err(common::fill("{} did not start: {}", tools::file_name(tools::Tool::Swtpm),
                               said.empty() ? std::string("no socket appeared") : said));
        }
        co_await tasks::sleep_for(READY_STEP);
    }
    co_return std::move(*child);
}

}  // namespace machines
