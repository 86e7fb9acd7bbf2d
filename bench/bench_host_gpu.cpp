// The GPU reader's own costs: parsing one counter line, streaming a long output through the read
// loop, and the CPU the program spends while PowerShell is missing and the reader keeps retrying.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "host_gpu/host_gpu.hpp"
#include "host_gpu/line_protocol.hpp"
#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"

namespace {

void BM_ParseLine(benchmark::State& state) {
    const std::string lines[] = {"S 1234 1048576", "ADAPTER 8589934592 NVIDIA GeForce RTX 4090", "  S 10 0  ", "S x 1"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(host_gpu::parse_line(lines[i++ % 4]));
}

// 100 000 sample lines from a real child process through read_stream into a state.
void BM_ReadStream(benchmark::State& state) {
    (void)tasks::start();
    testing_support::TempDir dir;
    std::string text;
    for (int i = 0; i < 100000; ++i) text += common::fill("S {} {}\n", i % 1000, i);
    testing_support::write_text(dir / "out", text);
    for (auto _ : state) {
        platform::Command cmd;
        cmd.program = testing_support::helper_program();
        cmd.env_set = {{"FAKE_STDOUT_FILE", (dir / "out").string()}};
        cmd.out = platform::Stdio::pipe();
        auto child = platform::spawn(cmd);
        if (!child) return state.SkipWithError(child.error().c_str());
        auto s = std::make_shared<host_gpu::GpuState>();
        benchmark::DoNotOptimize(tasks::block_on(host_gpu::read_stream(s, std::move(*child->take_stdout()))));
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

// The program's reader with no PowerShell at the configured path: CPU time of this whole process
// over the window (VANDRY_BENCH_IDLE_SECONDS, default 30), as a share of one core.
void BM_ReaderIdleWithoutPowerShell(benchmark::State& state) {
    (void)tasks::start();
    tools::set_override(tools::Tool::PowerShell, "/nonexistent/pwsh");
    const char* s = std::getenv("VANDRY_BENCH_IDLE_SECONDS");
    const auto window = std::chrono::seconds(s ? std::atoi(s) : 30);
    for (auto _ : state) {
        std::clock_t cpu0 = std::clock();
        host_gpu::ensure_started();
        std::this_thread::sleep_for(window);
        double cpu_s = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        state.counters["cpu_ms"] = cpu_s * 1000.0;
        state.counters["cpu_percent_of_core"] = 100.0 * cpu_s / static_cast<double>(window.count());
    }
    if (host_gpu::current().reader_state.kind != host_gpu::ReaderState::Kind::Unavailable)
        state.SkipWithError("the reader did not report the missing PowerShell");
}

}  // namespace

BENCHMARK(BM_ParseLine);
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReaderIdleWithoutPowerShell)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
