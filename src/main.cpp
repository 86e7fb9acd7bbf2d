// Vandry's entry: the claim on the runtime folder (or the hand-over to the copy that holds it), the
// task runtime, the legacy import, the background services, --start and automatic starts, then
// the window.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/command_line.hpp"
#include "app/instance.hpp"
#include "app/start_trace.hpp"
#include "app/window.hpp"
#include "host_gpu/host_gpu.hpp"
#include "tasks/runtime.hpp"
#include "machines/adoption.hpp"
#include "machines/gl_probe.hpp"
#include "machines/power.hpp"
#include "machines/stats.hpp"
#include "platform/paths.hpp"
#include "platform/console.hpp"
#include "vm_profile/legacy.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/store.hpp"

int main(int argc, char** argv) {
    app::start_mark("main");
    // --help and --version answer before anything else: no display, claim or runtime needed.
    auto info = app::info_request(platform::program_args(argc, argv));
    if (info != app::InfoRequest::None) {
        platform::attach_parent_console();
        if (info == app::InfoRequest::Help) std::cout << app::help_text() << std::flush;
        else std::cout << app::version_text() << "\n" << std::flush;
        return 0;
    }
    app::prepare_renderer();  // before any thread starts
    // Before anything touches a machine: a second copy hands its request over and ends here.
    auto option = app::start_option(platform::program_args(argc, argv));
    switch (app::claim_instance(option)) {
        case app::Claim::First: break;
        case app::Claim::Handed: return 0;
        case app::Claim::Refused: return 1;
        case app::Claim::Failed: return 1;
    }
    app::start_mark("claim");
    // The machines' side of the start runs beside the window's (its fonts, its GL context), which
    // needs none of it until the interface state is made; with many machines it reads every
    // profile more than once.
    std::optional<std::string> not_started;
    std::thread machines_side([&] {
        // Only the copy holding the claim clears what a killed run left, before anything writes anew.
        vm_profile::clear_litter();
        app::start_mark("litter cleared");
        if (auto started = tasks::start(); !started) {
            not_started = started.error();
            return;
        }
        vm_profile::import_legacy_machine();
        app::start_mark("runtime started");
        host_gpu::ensure_started();
        machines::ensure_gl_probe_started();
        machines::ensure_stats_task_started();
        app::start_mark("background services started");
        // Machines still running from an earlier run are adopted first, so that --start and the
        // automatic starts below leave them alone instead of killing them as left-overs.
        tasks::block_on_void(machines::poll_background(vm_profile::list()));
        app::start_mark("running machines adopted");
        app::handle_start_option(option);
        for (auto& profile : vm_profile::list())
            if (profile.auto_start) machines::start(profile);
        app::start_mark("automatic starts");
    });
    auto machines_ready = [&]() -> common::Result<void> {
        machines_side.join();
        if (not_started) return common::err(*not_started);
        return common::success();
    };

    auto shown = app::run_window(app::WindowOptions{}, machines_ready, [] { return app::VandryApp::with_defaults(); });
    if (machines_side.joinable()) machines_side.join();
    if (not_started) {
        std::cerr << *not_started << "\n";
        return 1;
    }

    app::close_instance();
    bool drained = tasks::shutdown();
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
