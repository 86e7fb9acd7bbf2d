// Live backup of a running machine against the offline backup of a twin of its disk, round by
// round in turn: a 4 GiB qcow2 with 1 GiB written, copied sparsely before the machine starts, so
// both backups copy the same data laid out alike. While a second live job runs, a prober writes
// 4 KiB into the guest's disk through the monitor and asks for the run state, so the guest's write
// latency during the job (against the same prober with no job) and whether the machine was ever
// paused are reported. Goals: live within 1.3x of offline, never paused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "jobs/jobs.hpp"
#include "machines/backup.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::run;
using bench_support::seconds_since;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool hmp(const fs::path& socket, const std::string& line) {
    auto conn = vm_qmp::QmpConn::connect(socket);
    return conn && conn->human_monitor(line, std::chrono::minutes(5)).ok();
}

std::string run_state(const fs::path& socket) {
    auto conn = vm_qmp::QmpConn::connect(socket);
    if (!conn) return "unreachable";
    auto reply = conn->cmd(nlohmann::json{{"execute", "query-status"}});
    return reply ? (*reply)["return"].value("status", "?") : "?";
}

// Guest writes of 4 KiB, one after another, timed; and the run state between them.
struct Prober {
    fs::path socket;
    std::atomic<bool> stop{false};
    std::vector<double> write_ms;
    int not_running = 0;
    int states = 0;
    void run_until_stopped() {
        std::uint64_t at = 3ull << 30;
        while (!stop) {
            auto t = Clock::now();
            hmp(socket, "qemu-io virtio0 \"write -P 0x11 " + std::to_string(at) + " 4k\"");
            write_ms.push_back(1000 * seconds_since(t));
            at += 1 << 20;
            ++states;
            if (run_state(socket) != "running") ++not_running;
            std::this_thread::sleep_for(20ms);
        }
    }
};

bool wait_for(const std::string& name, const char* description) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        for (const auto& j : jobs::snapshot())
            if (j.target == name && j.description == description && j.state != jobs::JobState::Running)
                return j.state == jobs::JobState::Succeeded;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

fs::path backed_up(const common::Outcome& out) {
    auto text = out.value();
    auto start = std::string("Backed up to ").size();
    return fs::path(text.substr(start, text.find(" — ") == std::string::npos ? std::string::npos
                                                                            : text.find(" — ") - start));
}

void BM_LiveVsOffline(benchmark::State& state) {
    testing_support::TempHome home;
    if (!tasks::start()) return state.SkipWithError("no runtime");
    auto p = bench_support::bench_profile();
    p.ram_mb = 64;
    p.cpus = 1;
    p.spice_port = testing_support::free_port();
    p.ssh_host_port = testing_support::free_port();
    if (!run("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "4G"}))
        return state.SkipWithError("could not make the image");
    for (int i = 0; i < 4; ++i)  // 1 GiB in four stretches
        if (!run("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P 0x5a " + std::to_string(i) + "G 256M",
                                      p.qcow2_path.string()}))
            return state.SkipWithError("could not write the disk");
    auto twin = p;
    twin.name = "twin";
    twin.qcow2_path = vm_profile::vm_dir() / "twin.qcow2";
    if (!run("/usr/bin/cp", {"--sparse=always", p.qcow2_path.string(), twin.qcow2_path.string()}))
        return state.SkipWithError("could not copy the image");
    machines::start(p);
    if (!wait_for(p.name, "Start VM")) return state.SkipWithError("the machine did not start");
    const auto socket = *vm_profile::qmp_socket_path(p.name);
    for (auto until = Clock::now() + 20s; !vm_qmp::QmpConn::connect(socket) && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);

    Prober idle{socket};
    std::thread idle_thread([&] { idle.run_until_stopped(); });
    std::this_thread::sleep_for(2s);
    idle.stop = true;
    idle_thread.join();

    // Each round: one live backup timed on its own, the offline backup of the twin (the ratio), then
    // one live backup with the prober writing into the disk meanwhile (the guest's latency, the run
    // state, and the job's time under load).
    std::vector<double> live_s, probed_s, offline_s, during_ms;
    int paused = 0, states = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto out = tasks::block_on(machines::backup_disk(p));
        live_s.push_back(seconds_since(t));
        if (!out) return state.SkipWithError(out.error().c_str());
        state.SetIterationTime(live_s.back());
        fs::remove(backed_up(out));

        t = Clock::now();
        out = tasks::block_on(machines::backup_disk(twin));
        offline_s.push_back(seconds_since(t));
        if (!out) return state.SkipWithError(out.error().c_str());
        fs::remove(backed_up(out));

        Prober during{socket};
        std::thread prober([&] { during.run_until_stopped(); });
        t = Clock::now();
        out = tasks::block_on(machines::backup_disk(p));
        probed_s.push_back(seconds_since(t));
        during.stop = true;
        prober.join();
        if (!out) return state.SkipWithError(out.error().c_str());
        fs::remove(backed_up(out));
        during_ms.insert(during_ms.end(), during.write_ms.begin(), during.write_ms.end());
        paused += during.not_running;
        states += during.states;
    }

    machines::stop(p.name);
    if (!wait_for(p.name, "Shut down VM")) return state.SkipWithError("the machine did not shut down");
    state.counters["live_ms"] = 1000 * median(live_s);
    state.counters["live_probed_ms"] = 1000 * median(probed_s);
    state.counters["offline_ms"] = 1000 * median(offline_s);
    state.counters["ratio_live_to_offline"] = median(live_s) / median(offline_s);
    state.counters["guest_write_ms_idle"] = median(idle.write_ms);
    state.counters["guest_write_ms_during"] = median(during_ms);
    state.counters["guest_write_ms_during_max"] =
        during_ms.empty() ? 0 : *std::max_element(during_ms.begin(), during_ms.end());
    state.counters["state_samples"] = states;
    state.counters["not_running_samples"] = paused;
}

}  // namespace

BENCHMARK(BM_LiveVsOffline)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
