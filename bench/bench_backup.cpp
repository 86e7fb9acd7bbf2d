// Disk backup against `cp --sparse=always` of the same image in the same run: a 4 GiB qcow2 with
// 256 MiB written, once as qemu-img lays it out by default and once with its metadata
// preallocated (a 4 GiB file that is mostly holes). Goals: time at most 1.05x cp's, and no more
// blocks on disk than the source.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/backup.hpp"
#include "vm_profile/locations.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;

double blocks(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) : -1;
}

void BM_BackupVsCp(benchmark::State& state) {
    testing_support::TempHome home;
    if (!tasks::start()) return state.SkipWithError("no runtime");
    auto p = bench_support::bench_profile();
    if (!bench_support::make_image(p.qcow2_path, "qcow2", state.range(0) == 1 ? "preallocation=metadata" : "")) return state.SkipWithError("could not make the image");
    auto cp_target = home.home() / "cp-copy.qcow2";
    double backup_s = 0, cp_s = 0, backup_blocks = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        if (!bench_support::run("/bin/cp", {"--sparse=always", p.qcow2_path.string(), cp_target.string()}))
            return state.SkipWithError("cp failed");
        cp_s += seconds_since(t);
        t = Clock::now();
        auto out = tasks::block_on(machines::backup_disk(p));
        double took = seconds_since(t);
        if (!out) return state.SkipWithError(out.error().c_str());
        backup_s += took;
        state.SetIterationTime(took);
        auto made = fs::path(out->substr(std::string("Backed up to ").size()));
        backup_blocks = blocks(made);
        fs::remove(made);
        fs::remove(cp_target);
    }
    state.counters["ratio_to_cp"] = backup_s / cp_s;
    state.counters["cp_ms"] = 1000 * cp_s / static_cast<double>(state.iterations());
    state.counters["backup_blocks"] = backup_blocks;
    state.counters["source_blocks"] = blocks(p.qcow2_path);
    state.counters["source_MiB"] = static_cast<double>(fs::file_size(p.qcow2_path)) / (1 << 20);
}

}  // namespace

// Arg 0: default layout; 1: metadata preallocated.
BENCHMARK(BM_BackupVsCp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
