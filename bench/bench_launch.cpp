// What starting a machine costs beyond QEMU's own start-up: the time from `start` until QEMU has
// been executed (its handle is recorded), against executing the same command by hand in the same
// run. Goal: at most 20 ms of overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/accel.hpp"
#include "platform/file_lock.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "machines/launch.hpp"
#include "machines/power.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void wait_disk_free(const std::filesystem::path& disk) {
    testing_support::eventually([&] { return platform::can_open_exclusively(disk); }, 10s);
}

double launch_by_program(const vm_profile::VmProfile& p) {
    auto& vm = machines::shared_for(p.name);
    auto t0 = Clock::now();
    machines::start(p);
    while (vm.status.get().kind == machines::VmStatus::Kind::Starting) std::this_thread::sleep_for(50us);
    double ms = ms_since(t0);
    bool ok = vm.child.lock()->has_value();
    vm.child.set(std::nullopt);  // kills QEMU
    machines::set_status(vm, machines::VmStatus::stopped());
    wait_disk_free(p.qcow2_path);
    return ok ? ms : -1;
}

double launch_by_hand(const vm_profile::VmProfile& p, const std::filesystem::path& dir) {
    auto socket = dir / "hand.qmp";
    auto secret = dir / "hand-secret.txt";
    (void)platform::write_private_file(secret, "ABCDEFGHIJKLMNOPQRSTUVWX");
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-system-x86_64";
    cmd.args = machines::qemu_args(p, platform::qemu_accelerator(), {secret, socket});
    cmd.err = platform::Stdio::to_file(dir / "hand.log");
    auto t0 = Clock::now();
    auto child = platform::spawn(cmd);  // returns once QEMU has been executed
    double ms = ms_since(t0);
    bool ok = child.ok();
    child = common::err("dropped");  // kills QEMU
    wait_disk_free(p.qcow2_path);
    return ok ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LaunchOverhead(benchmark::State& state) {
    if (!tasks::is_running()) (void)tasks::start();
    testing_support::TempHome home;
    vm_profile::VmProfile p;
    p.name = "bench";
    p.qcow2_path = home.home() / "bench.qcow2";
    p.ram_mb = 64;
    p.cpus = 1;
    p.spice_port = 5991;
    p.ssh_host_port = 2291;
    testing_support::make_qcow2(p.qcow2_path);
    std::vector<double> hands, progs;
    for (auto _ : state) {
        // Alternate which goes first, so neither always follows the other's clean-up.
        bool hand_first = state.iterations() % 2 == 0;
        double hand = hand_first ? launch_by_hand(p, home.runtime_dir()) : 0;
        double prog = launch_by_program(p);
        if (!hand_first) hand = launch_by_hand(p, home.runtime_dir());
        if (hand < 0 || prog < 0) state.SkipWithError("QEMU did not start");
        hands.push_back(hand);
        progs.push_back(prog);
        state.SetIterationTime(prog / 1000.0);
    }
    // Medians: one slow QEMU start-up on a busy host would swamp a mean.
    double hand = median(hands), prog = median(progs);
    state.counters["by_hand_median_ms"] = hand;
    state.counters["by_program_median_ms"] = prog;
    state.counters["overhead_ms"] = prog - hand;
}

}  // namespace

BENCHMARK(BM_LaunchOverhead)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
