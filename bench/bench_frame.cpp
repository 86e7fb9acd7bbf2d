// CPU time of one whole frame (the state steps, every page drawn into the toolkit, the draw-data
// fingerprint), with 100 and 1000 machine profiles on disk. No GPU work: the toolkit runs without
// a renderer, which is exactly the part the GUI thread pays for.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/damage.hpp"
#include "support/support.hpp"
#include "theme/theme.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

// Answers every look-up at once, so the frame measured is the steady state of a loaded window.
app::Lookups instant_lookups() {
    return {
        [](vm_profile::VmProfile) {
            auto [tx, rx] = tasks::oneshot<app::DiskInfoResult>();
            tx.send(app::DiskInfoResult(machines::DiskInfo{40ull << 30, 3ull << 30}));
            return std::move(rx);
        },
        [](vm_profile::VmProfile) {
            auto [tx, rx] = tasks::oneshot<app::SnapshotsResult>();
            tx.send(app::SnapshotsResult(std::vector<machines::Snapshot>{}));
            return std::move(rx);
        },
        [] {
            auto [tx, rx] = tasks::oneshot<bool>();
            tx.send(false);
            return std::move(rx);
        },
        [](std::vector<vm_profile::VmProfile>) {},
    };
}

// The machines folder, written once per size: the benchmark body runs several times.
void write_profiles(int count) {
    static int written = -1;
    if (written == count) return;
    std::filesystem::remove_all(vm_profile::profiles_dir());
    written = count;
    for (int i = 0; i < count; ++i) {
        vm_profile::VmProfile p;
        p.name = "vm-" + std::to_string(1000 + i);
        p.qcow2_path = vm_profile::vm_dir() / (p.name + ".qcow2");
        p.ram_mb = 2048;
        p.cpus = 2;
        p.spice_port = static_cast<std::uint16_t>(5930 + i);
        p.ssh_host_port = static_cast<std::uint16_t>(2222 + i);
        p.extra_udp_hostfwds = {4434, 4435};
        p.notes = "benchmark machine";
        (void)vm_profile::save(p);
    }
    // The store trusts its parse cache only for files that have been still for a while, as an idle
    // window's files are.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

void BM_Frame(benchmark::State& state) {
    testing_support::ensure_runtime();
    static testing_support::TempHome home;
    write_profiles(static_cast<int>(state.range(0)));

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1180, 780);
    theme::setup_emoji_fonts();
    theme::apply();
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    theme::shrink_glyph_index();

    app::VandryApp vapp;
    vapp.lookups = instant_lookups();
    vapp.cpu_models = {"qemu64", "host", "Broadwell", "EPYC-Genoa"};
    auto frame = [&] {
        io.DeltaTime = 0.5f;
        ImGui::NewFrame();
        vapp.update();
        ImGui::Render();
        benchmark::DoNotOptimize(app::fingerprint(*ImGui::GetDrawData()));
    };
    for (int i = 0; i < 5; ++i) frame();  // look-ups answered, layout settled

    // With a gap, frames come as they do in an idle window, 500 ms apart: each starts with the
    // caches and branch history the rest of the machine has left it, which costs several times
    // a back-to-back frame.
    const auto gap = std::chrono::milliseconds(state.range(1));
    std::vector<double> ms;
    for (auto _ : state) {
        if (gap.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        auto t0 = std::chrono::steady_clock::now();
        frame();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    ImGui::DestroyContext();
}

// The profile read alone, for comparison: the part of a frame spent in the store.
void BM_ProfileListInFrame(benchmark::State& state) {
    testing_support::ensure_runtime();
    static testing_support::TempHome home;
    write_profiles(static_cast<int>(state.range(0)));
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(vm_profile::list());
    for (auto _ : state) benchmark::DoNotOptimize(vm_profile::list());
}

BENCHMARK(BM_ProfileListInFrame)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Args({100, 0})->Args({1000, 0})->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The idle window of the whole-program figures: ten machines, back to back and 500 ms apart.
BENCHMARK(BM_Frame)->Args({10, 0})->Args({10, 500})->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
