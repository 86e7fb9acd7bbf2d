// Clone and import against the plain tools on the same files in the same run. Clone: a 4 GiB qcow2
// with 256 MiB written, against `cp --sparse=always`. Import: a 4 GiB raw image with 256 MiB
// written, against a plain `qemu-img convert -O qcow2`. Goal for both: at most 1.05x the tool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "bench_support.hpp"
#include "machines/clone.hpp"
#include "machines/import_disk.hpp"
#include "support/support.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;
using Answer = common::Result<std::string>;

// Each measured copy starts with nothing waiting to be written back, so neither pays for the
// other's dirty pages.
void settle() { bench_support::run("/bin/sync", {}); }

// Removes the machine the measured call made, so the next iteration makes it again.
void forget(const std::string& name) {
    fs::remove(vm_profile::vm_dir() / (name + ".qcow2"));
    fs::remove(vm_profile::profile_path(name));
}

void BM_CloneVsCp(benchmark::State& state) {
    testing_support::TempHome home;
    if (!tasks::start()) return state.SkipWithError("no runtime");
    auto p = bench_support::bench_profile();
    p.ram_mb = 512;
    p.cpus = 1;
    p.spice_port = 5930;
    p.ssh_host_port = 2222;
    if (!bench_support::make_image(p.qcow2_path, "qcow2") || !vm_profile::save(p)) return state.SkipWithError("no image");
    auto cp_target = home.home() / "cp-copy.qcow2";
    double clone_s = 0, cp_s = 0;
    for (auto _ : state) {
        settle();
        auto t = Clock::now();
        if (!bench_support::run("/bin/cp", {"--sparse=always", p.qcow2_path.string(), cp_target.string()}))
            return state.SkipWithError("cp failed");
        cp_s += seconds_since(t);
        auto [tx, rx] = tasks::oneshot<Answer>();
        settle();
        t = Clock::now();
        auto out = tasks::block_on(machines::clone_machine(p, "copy", {}, nullptr, std::move(tx)));
        double took = seconds_since(t);
        if (!out) return state.SkipWithError(out.error().c_str());
        clone_s += took;
        state.SetIterationTime(took);
        forget("copy");
        fs::remove(cp_target);
    }
    state.counters["ratio_to_tool"] = clone_s / cp_s;
    state.counters["tool_ms"] = 1000 * cp_s / static_cast<double>(state.iterations());
}

void BM_ImportVsConvert(benchmark::State& state) {
    testing_support::TempHome home;
    if (!tasks::start()) return state.SkipWithError("no runtime");
    fs::create_directories(vm_profile::vm_dir());
    auto raw = home.home() / "source.raw";
    if (!bench_support::make_image(raw, "raw")) return state.SkipWithError("no image");
    auto plain_target = home.home() / "plain.qcow2";
    double import_s = 0, tool_s = 0;
    for (auto _ : state) {
        settle();
        auto t = Clock::now();
        if (!bench_support::run("/usr/bin/qemu-img", {"convert", "-O", "qcow2", raw.string(), plain_target.string()}))
            return state.SkipWithError("qemu-img convert failed");
        tool_s += seconds_since(t);
        vm_profile::NewVmParams params;
        params.name = "imported";
        auto [tx, rx] = tasks::oneshot<Answer>();
        settle();
        t = Clock::now();
        auto out = tasks::block_on(machines::import_machine(params, raw, nullptr, std::move(tx)));
        double took = seconds_since(t);
        if (!out) return state.SkipWithError(out.error().c_str());
        import_s += took;
        state.SetIterationTime(took);
        forget("imported");
        fs::remove(plain_target);
    }
    state.counters["ratio_to_tool"] = import_s / tool_s;
    state.counters["tool_ms"] = 1000 * tool_s / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_CloneVsCp)->UseManualTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportVsConvert)->UseManualTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
