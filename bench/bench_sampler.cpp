// One pass of the statistics sampler with at least 500 processes on the host. Goal: at most 3 ms
// median.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"

namespace {

std::size_t host_process_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        n += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) != 0;
    return n;
}

// Sleepers that bring the host to at least `target` processes; killed when dropped.
std::vector<platform::Child> top_up_processes(std::size_t target) {
    std::vector<platform::Child> sleepers;
    for (std::size_t have = host_process_count(); have < target; ++have) {
        platform::Command cmd;
        cmd.program = "/bin/sleep";
        cmd.args = {"600"};
        if (auto c = platform::spawn(cmd)) sleepers.push_back(std::move(*c));
    }
    return sleepers;
}

void BM_SamplerPass(benchmark::State& state) {
    auto sleepers = top_up_processes(static_cast<std::size_t>(state.range(0)));
    // A few machines, one of them with a live process, as on a real host.
    for (int i = 0; i < 4; ++i) machines::shared_for("bench-vm-" + std::to_string(i));
    if (!sleepers.empty()) machines::shared_for("bench-vm-0").adopted_pid.set(sleepers.front().id());
    machines::Sampler sampler;
    sampler.pass();
    for (auto _ : state) sampler.pass();
    state.counters["processes"] = static_cast<double>(host_process_count());
}

// For comparison: re-reading the whole process table, which a pass does not need.
void BM_FullProcessTableRefresh(benchmark::State& state) {
    auto sleepers = top_up_processes(static_cast<std::size_t>(state.range(0)));
    platform::ProcessTable table;
    table.refresh_all();
    for (auto _ : state) table.refresh_all();
    state.counters["processes"] = static_cast<double>(table.all().size());
}

}  // namespace

BENCHMARK(BM_SamplerPass)->Arg(500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FullProcessTableRefresh)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
