// The per-frame profile read: list() over 1, 100 and 1000 profile files.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/support.hpp"
#include "vm_profile/store.hpp"

namespace {

void BM_ListProfiles(benchmark::State& state) {
    testing_support::TempHome home;
    for (int i = 0; i < state.range(0); ++i) {
        vm_profile::VmProfile p;
        p.name = "vm-" + std::to_string(i);
        p.qcow2_path = home.home() / "Vandry" / (p.name + ".qcow2");
        p.ram_mb = 4096;
        p.cpus = 2;
        p.spice_port = static_cast<std::uint16_t>(5930 + i % 1000);
        p.ssh_host_port = static_cast<std::uint16_t>(2222 + i % 1000);
        p.extra_udp_hostfwds = {4434, 4435};
        p.notes = "benchmark machine";
        if (!vm_profile::save(p)) state.SkipWithError("save failed");
    }
    // Files written within the last two seconds are re-read on every call (their timestamps cannot
    // yet tell two versions apart); the steady state of a frame loop is settled files.
    if (state.range(1)) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (auto _ : state) {
        auto list = vm_profile::list();
        if (list.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
    }
}

}  // namespace

// Second argument: 1 = settled files (the steady state), 0 = files just written (every file parsed).
BENCHMARK(BM_ListProfiles)->ArgsProduct({{1, 100, 1000}, {1, 0}})->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
