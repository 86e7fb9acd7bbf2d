// Live backup of a running machine against the offline backup of a twin of its disk, round by
// round in turn (which goes first alternates): a 4 GiB qcow2 with 1 GiB written, copied sparsely
// before the machine starts, so both backups copy the same data laid out alike. The machine runs
// the tiny test guest (tests/machines/make_acpi_guest.sh), which keeps writing 4 KiB into its own
// disk every 10 ms (O_DIRECT, O_DSYNC, within the last stretch of data) and prints how long each
// write took on its console: the guest's write latency during the live backups is set against
// its latency in quiet seconds before them and during the offline backups of the twin. Meanwhile
// the run state is asked for every 50 ms, to tell whether the machine was ever paused. Goals:
// live within 1.3x of offline, never paused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "jobs/jobs.hpp"
#include "machines/backup.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "support/support.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::run;
using bench_support::seconds_since;
using namespace std::chrono_literals;

const fs::path GUEST = VANDRY_GUEST_DIR;
// Where the guest writes: the last of the four stretches of data (3 GiB to 3.25 GiB).
constexpr const char* GUEST_WRITES = "vandry.disk_writes=3072,256";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

double share(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string run_state(const fs::path& socket) {
    auto conn = vm_qmp::QmpConn::connect(socket);
    if (!conn) return "unreachable";
    auto reply = conn->cmd(nlohmann::json{{"execute", "query-status"}});
    return reply ? (*reply)["return"].value("status", "?") : "?";
}

// The run state every 50 ms while it runs.
struct StateSampler {
    fs::path socket;
    std::atomic<bool> stop{false};
    int samples = 0, not_running = 0;
    std::thread thread{[this] {
        while (!stop) {
            ++samples;
            if (run_state(socket) != "running") ++not_running;
            std::this_thread::sleep_for(50ms);
        }
    }};
    explicit StateSampler(fs::path s) : socket(std::move(s)) {}
    void finish() {
        stop = true;
        thread.join();
    }
};

// The guest's console: how far it has come, and the write times (ms) it printed since a point.
struct Console {
    fs::path file;
    std::size_t mark() const { return testing_support::read_text(file).size(); }
    std::vector<double> writes_since(std::size_t from) const {
        const auto text = testing_support::read_text(file);
        std::istringstream lines(text.substr(std::min(from, text.size())));
        std::vector<double> ms;
        for (std::string line; std::getline(lines, line);) {
            unsigned mib = 0;
            long long us = 0;
            if (std::sscanf(line.c_str(), "wrote %u MiB in %lld us", &mib, &us) == 2) ms.push_back(us / 1000.0);
        }
        return ms;
    }
    bool says(const std::string& what) const { return testing_support::read_text(file).find(what) != std::string::npos; }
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

// A QEMU in the program's place that boots the test guest writing to its disk, under TCG (real
// guests hang early under the nested KVM of these machines), its console going to `serial`.
fs::path guest_qemu(const fs::path& dir, const fs::path& serial) {
    auto wrapper = dir / "qemu-writing-guest";
    testing_support::write_text(
        wrapper, "#!/bin/bash\na=()\nwhile [ $# -gt 0 ]; do\n"
                 "  if [ \"$1\" = -accel ]; then a+=(-accel tcg); shift 2; continue; fi\n"
                 "  a+=(\"$1\"); shift\ndone\n"
                 "exec /usr/bin/qemu-system-x86_64 \"${a[@]}\" -kernel '" +
                     (GUEST / "vmlinuz").string() + "' -initrd '" + (GUEST / "initrd.gz").string() +
                     "' -append 'console=ttyS0 quiet " + GUEST_WRITES + "' -serial 'file:" + serial.string() + "'\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

void BM_LiveVsOffline(benchmark::State& state) {
    testing_support::TempHome home;
    if (!fs::exists(GUEST / "vmlinuz") || !fs::exists(GUEST / "initrd.gz"))
        return state.SkipWithError("no test guest: tests/machines/make_acpi_guest.sh builds it");
    if (!tasks::start()) return state.SkipWithError("no runtime");
    auto p = bench_support::bench_profile();
    p.ram_mb = 256;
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
    // On the platters before the guest starts: its flushes would otherwise write the whole disk
    // out during the first backup.
    if (!run("/usr/bin/sync", {p.qcow2_path.string(), twin.qcow2_path.string()}))
        return state.SkipWithError("could not sync the images");
    Console console{home.home() / "serial.log"};
    tools::set_override(tools::Tool::QemuSystem, guest_qemu(home.home(), console.file));
    machines::start(p);
    // Every ending, a failed one too, powers the guest off, so no QEMU outlives the benchmark.
    struct PowerOff {
        std::string name;
        bool done = false;
        bool now() {
            if (done) return true;
            done = true;
            machines::stop(name);
            return wait_for(name, "Shut down VM");
        }
        ~PowerOff() { now(); }
    } power_off{p.name};
    const bool started = wait_for(p.name, "Start VM");
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    if (!started) return state.SkipWithError("the machine did not start");
    const auto socket = *vm_profile::qmp_socket_path(p.name);
    for (auto until = Clock::now() + 60s; !console.says("disk ready") && Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    if (!console.says("disk ready")) return state.SkipWithError("the guest did not start writing to its disk");
    std::this_thread::sleep_for(1s);  // past the guest's first writes, which wait on the host's first flush

    // The quiet writes come before any backup, and the rounds follow one another without a pause:
    // memory this virtual host has not touched for a second or two costs it time to take back
    // (its hypervisor reclaims freed pages), which made whichever backup came first after a pause
    // slower by half a second.
    std::vector<double> live_s, offline_s, quiet_ms, during_ms, offline_ms;
    {
        const auto from = console.mark();
        std::this_thread::sleep_for(3s);
        quiet_ms = console.writes_since(from);
    }
    int samples = 0, paused = 0, round = 0;
    auto live = [&]() -> bool {
        StateSampler sampler(socket);
        const auto from = console.mark();
        auto t = Clock::now();
        auto out = tasks::block_on(machines::backup_disk(p));
        live_s.push_back(seconds_since(t));
        sampler.finish();
        auto ms = console.writes_since(from);
        during_ms.insert(during_ms.end(), ms.begin(), ms.end());
        samples += sampler.samples;
        paused += sampler.not_running;
        if (!out) return false;
        state.SetIterationTime(live_s.back());
        fs::remove(backed_up(out));
        return true;
    };
    auto offline = [&]() -> bool {
        const auto from = console.mark();
        auto t = Clock::now();
        auto out = tasks::block_on(machines::backup_disk(twin));
        offline_s.push_back(seconds_since(t));
        auto ms = console.writes_since(from);
        offline_ms.insert(offline_ms.end(), ms.begin(), ms.end());
        if (!out) return false;
        fs::remove(backed_up(out));
        return true;
    };
    for (auto _ : state) {
        const bool live_first = round++ % 2 == 0;
        if (!(live_first ? live() && offline() : offline() && live())) return state.SkipWithError("a backup failed");
        std::fprintf(stderr, "round %d: live %.3f s, offline %.3f s\n", round, live_s.back(), offline_s.back());
    }

    const bool down = power_off.now();
    state.counters["live_ms"] = 1000 * median(live_s);
    state.counters["offline_ms"] = 1000 * median(offline_s);
    state.counters["ratio_live_to_offline"] = median(live_s) / median(offline_s);
    state.counters["guest_writes_quiet"] = static_cast<double>(quiet_ms.size());
    state.counters["guest_write_ms_quiet"] = median(quiet_ms);
    state.counters["guest_write_ms_quiet_p90"] = share(quiet_ms, 0.9);
    state.counters["guest_write_ms_offline"] = median(offline_ms);
    state.counters["guest_write_ms_offline_p90"] = share(offline_ms, 0.9);
    state.counters["guest_writes_during"] = static_cast<double>(during_ms.size());
    state.counters["guest_write_ms_during"] = median(during_ms);
    state.counters["guest_write_ms_during_p90"] = share(during_ms, 0.9);
    state.counters["guest_write_ms_during_max"] = share(during_ms, 1.0);
    state.counters["state_samples"] = samples;
    state.counters["not_running_samples"] = paused;
    if (!down) state.SkipWithError("the machine did not shut down");
}

}  // namespace

BENCHMARK(BM_LiveVsOffline)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
