// Vandry's entry: the task runtime, the legacy import, the background services, --start and
// automatic starts, then the window.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/window.hpp"
#include "host_gpu/host_gpu.hpp"
#include "runtime/runtime.hpp"
#include "vandry/adoption.hpp"
#include "vandry/gl_probe.hpp"
#include "vandry/power.hpp"
#include "vandry/stats.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

// The machine that existed before profiles did: imported whenever its profile is missing and its
// disk image is present.
void import_legacy_machine() {
    if (vm_profile::load("corvane-host")) return;
    auto disk = vm_profile::vm_dir() / "corvane-host.qcow2";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(disk, ec))) return;
    vm_profile::VmProfile p;
    p.name = "corvane-host";
    p.qcow2_path = disk;
    p.ram_mb = 4096;
    p.cpus = 2;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    p.extra_udp_hostfwds = {4434, 4435, 4436, 4437};
    p.cpu_model = "qemu64";
    p.notes = "Imported from the pre-existing hand-launched session.";
    (void)vm_profile::save(p);  // a failure leaves things as they were
}

void handle_start_option(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--start") continue;
        if (i + 1 >= args.size()) {
            std::cerr << "--start requires a profile name, e.g. --start corvane-host\n";
            return;
        }
        const std::string& name = args[i + 1];
        if (auto profile = vm_profile::load(name)) {
            std::cout << "🚀 --start: launching profile '" << name << "'...\n" << std::flush;
            vandry::start(std::move(*profile));
        } else {
            std::cerr << "--start: no such profile '" << name << "' (checked vm\\profiles\\" << name << ".json)\n";
        }
        return;  // only the first --start counts
    }
}

}  // namespace

int main(int argc, char** argv) {
    app::prepare_renderer();  // before any thread starts
    if (auto started = runtime::start(); !started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    import_legacy_machine();
    host_gpu::ensure_started();
    vandry::ensure_gl_probe_started();
    vandry::ensure_stats_task_started();
    // Machines still running from an earlier run are adopted first, so that --start and the
    // automatic starts below leave them alone instead of killing them as left-overs.
    runtime::block_on_void(vandry::poll_background(vm_profile::list()));
    handle_start_option(std::vector<std::string>(argv, argv + argc));
    for (auto& profile : vm_profile::list())
        if (profile.auto_start) vandry::start(profile);

    auto shown = app::run_window(app::WindowOptions{}, [] { return app::VandryApp::with_defaults(); });

    bool drained = runtime::shutdown();
    int code = 0;
    if (!shown) {
        std::cerr << "Error: " << shown.error() << "\n";
        code = 1;
    }
    if (!drained) {
        // A blocking call is still running on a pool thread; leave without running destructors
        // under its feet. Machines keep running either way.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    return code;
}
