// The GPU reader's own costs: parsing one counter line, streaming a long output through the read
// loop, and the CPU the program spends while PowerShell is missing and the reader keeps retrying.
// On Linux also: one reading of the amdgpu files, and the reader sampling them once a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "host_gpu/host_gpu.hpp"
#include "host_gpu/line_protocol.hpp"
#include "host_gpu/linux_counters.hpp"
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


// A made-up amdgpu card, as the kernel lays it out.
std::filesystem::path amdgpu_tree(const std::filesystem::path& root) {
    auto device = root / "devices" / "pci0000:00" / "0000:03:00.0";
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(root / "class" / "drm" / "card0");
    std::filesystem::create_directory_symlink(device, root / "class" / "drm" / "card0" / "device");
    std::filesystem::create_directory_symlink("../../../bus/pci/drivers/amdgpu", device / "driver");
    testing_support::write_text(device / "gpu_busy_percent", "37\n");
    testing_support::write_text(device / "mem_info_vram_used", "1073741824\n");
    testing_support::write_text(device / "mem_info_vram_total", "17163091968\n");
    testing_support::write_text(device / "vendor", "0x1002\n");
    testing_support::write_text(device / "device", "0x73bf\n");
    return device;
}

void BM_ReadAmdgpu(benchmark::State& state) {
    testing_support::TempDir dir;
    auto device = amdgpu_tree(dir.path());
    for (auto _ : state) benchmark::DoNotOptimize(host_gpu::read_amdgpu(device));
}

// A reader on a made-up amdgpu card sampling once a second as the program does. CPU time of this
// whole process over the window (VANDRY_BENCH_IDLE_SECONDS, default 30) as a share of one core,
// first with no reader (the runtime's own idle, "idle_percent_of_core"), then with it
// ("cpu_percent_of_core", from its third second on); the difference is the reader's steady cost
// ("reader_percent_of_core").
void BM_ReaderIdleOnAmdgpu(benchmark::State& state) {
    (void)tasks::start();
    testing_support::TempDir dir;
    amdgpu_tree(dir.path());
    const char* s = std::getenv("VANDRY_BENCH_IDLE_SECONDS");
    const auto window = std::chrono::seconds(s ? std::atoi(s) : 30);
    auto share = [&](std::clock_t from) {
        return 100.0 * static_cast<double>(std::clock() - from) / CLOCKS_PER_SEC / static_cast<double>(window.count());
    };
    auto gpu = std::make_shared<host_gpu::GpuState>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the runtime's threads settle
        std::clock_t cpu0 = std::clock();
        std::this_thread::sleep_for(window);
        const double idle = share(cpu0);
        host_gpu::ReaderOptions o;
        o.state = gpu;
        o.stop = stop;
        o.sysfs_root = dir.path();
        tasks::spawn(host_gpu::run_reader(std::move(o)));
        std::this_thread::sleep_for(std::chrono::seconds(3));  // past the first readings' one-time costs
        cpu0 = std::clock();
        std::this_thread::sleep_for(window);
        const double busy = share(cpu0);
        state.counters["idle_percent_of_core"] = idle;
        state.counters["cpu_percent_of_core"] = busy;
        state.counters["reader_percent_of_core"] = busy - idle;
        state.counters["samples"] = static_cast<double>(gpu->history().size());
    }
    *stop = true;
    if (gpu->current().reader_state.kind != host_gpu::ReaderState::Kind::Live)
        state.SkipWithError(("the reader was not live: " + gpu->current().reader_state.message).c_str());
}

}  // namespace

BENCHMARK(BM_ParseLine);
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReaderIdleWithoutPowerShell)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReadAmdgpu);
BENCHMARK(BM_ReaderIdleOnAmdgpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
