// Remote hosts against a real sshd and libvirt session daemon on this machine (the remote-host test
// fixture): one statistics round over the loopback SSH with 50 defined domains; the frame with 50
// remote machines listed against 50 local ones; Copy to Host of a 4 GiB disk with 1 GiB written
// against scp of the same file through the same SSH connection.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/damage.hpp"
#include "app/hosts_state.hpp"
#include "bench_support.hpp"
#include "remote/copy_to_host.hpp"
#include "remote/host_link.hpp"
#include "remote/remote_host_fixture.hpp"
#include "support/support.hpp"
#include "theme/theme.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

// The fixture is the test's own; compiled into this program rather than shared as a library.
#ifndef VANDRY_SOURCE_DIR
#define VANDRY_SOURCE_DIR ""
#endif
#include "remote/remote_host_fixture.cpp"

namespace {

using remote_testing::RemoteHost;
using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. An
// even count gives the upper of the two middle values rather than their mean: 40 samples give
// index 20, the 21st smallest. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Defining domains is slow setup, so the count last defined is kept in a static and a second
// request for the same count returns at once. The static changes only here: code that calls
// undefine_all() itself must run after the benchmarks that rely on this count. Returns null when
// there is no test host, and callers then report skip_reason().
RemoteHost* host_with_domains(int count) {
    static int defined = -1;
    auto* host = RemoteHost::get();
    if (!host || defined == count) return host;
    host->undefine_all();
    // Starting at 100 gives names of equal length, so 50 domains run from bench-100 to bench-149
    // and sort the same as text and as numbers.
    for (int i = 0; i < count; ++i) host->define_domain("bench-" + std::to_string(100 + i));
    defined = count;
    return host;
}

// Puts the host's key where ssh looks for known hosts under the given home. Benchmarks that start
// their own master pass the returned path on; the two frame benchmarks need only the file to be
// there.
std::filesystem::path trusted_known_hosts(const std::filesystem::path& home, RemoteHost& host) {
    auto kh = home / ".ssh" / "known_hosts";
    std::filesystem::create_directories(kh.parent_path());
    testing_support::write_text(kh, host.host_key_line());
    return kh;
}

void BM_StatisticsRound(benchmark::State& state) {
    auto* host = host_with_domains(50);
    if (!host) {
        state.SkipWithError(("no test host: " + RemoteHost::skip_reason()).c_str());
        return;
    }
    // Static, so the home with its known_hosts file outlives the master and the libvirt
    // connection, which are locals of this call.
    static testing_support::TempHome home;
    auto master = remote::Master::start(host->entry(), trusted_known_hosts(home.home(), *host));
    if (!master) {
        state.SkipWithError(master.error().c_str());
        return;
    }
    auto uri = master->libvirt_uri();
    auto lv = remote::Libvirt::open(*uri);
    if (!lv) {
        state.SkipWithError(lv.error().c_str());
        return;
    }
    // The connection is already open here, so each sample holds one all_stats() round and none of
    // the SSH or libvirt setup.
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto stats = (*lv)->all_stats();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!stats || stats->size() != 50) state.SkipWithError("the round did not list 50 domains");
    }
    state.counters["median_ms"] = median(ms);
}

// 50 local profiles, or 50 machines of one remote host, drawn in the window.
void BM_FrameWithFiftyMachines(benchmark::State& state) {
    // Argument 0 draws local profiles, 1 draws remote machines. Each run fills only its own kind
    // in a fresh home, so the two medians compare 50 against 50.
    const bool remote_machines = state.range(0) == 1;
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    RemoteHost* host = nullptr;
    if (remote_machines) {
        host = host_with_domains(50);
        if (!host) {
            state.SkipWithError(("no test host: " + RemoteHost::skip_reason()).c_str());
            return;
        }
        trusted_known_hosts(home.home(), *host);
        (void)remote::save_hosts(remote::hosts_file(), {host->entry()});
    } else {
        for (int i = 0; i < 50; ++i) {
            vm_profile::VmProfile p;
            p.name = "bench-" + std::to_string(100 + i);
            p.qcow2_path = vm_profile::vm_dir() / (p.name + ".qcow2");
            p.ram_mb = 64;
            p.cpus = 1;
            // Each profile gets ports of its own: SPICE 5930 to 5979 and SSH 2222 to 2271.
            p.spice_port = static_cast<std::uint16_t>(5930 + i);
            p.ssh_host_port = static_cast<std::uint16_t>(2222 + i);
            (void)vm_profile::save(p);
        }
        // Profile files younger than two seconds are read again on every list() call. Waiting just
        // past that measures the settled state of a frame loop instead of 50 files parsed per
        // frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No ini file, so window positions saved by an earlier run cannot change what is drawn.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1180, 780);
    theme::setup_emoji_fonts();
    theme::apply();
    unsigned char* pixels;
    int w, h;
    // Called for its effect: it builds the font atlas, which has to exist before the first
    // NewFrame() when no renderer does it. The fonts must therefore be added before this line; the
    // pixels themselves go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    theme::shrink_glyph_index();
    {
        // The app lives in an inner block so that it is destroyed while the ImGui context still
        // exists.
        app::VandryApp vapp;
        vapp.cpu_models = {"qemu64"};
        auto frame = [&] {
            io.DeltaTime = 0.5f;
            ImGui::NewFrame();
            vapp.update();
            ImGui::Render();
            // Hashing the draw data counts as part of the frame, and DoNotOptimize keeps the
            // compiler from dropping the result.
            benchmark::DoNotOptimize(app::fingerprint(*ImGui::GetDrawData()));
        };
        frame();
        if (remote_machines) {
            // Until the host's 50 machines are listed.
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < deadline) {
                // Drawing goes on during the wait because vapp.update() runs only inside frame().
                frame();
                // The order of the tests matters: remote may still be null and links still empty
                // in the early frames, so both are checked before links[0] is touched.
                if (vapp.remote && !vapp.remote->links.empty() && vapp.remote->links[0]->view()->machines.size() == 50)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // Five untimed frames let the layout settle after the list has changed.
        for (int i = 0; i < 5; ++i) frame();
        std::vector<double> ms;
        for (auto _ : state) {
            auto t0 = Clock::now();
            frame();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        state.counters["median_ms"] = median(ms);
    }
    ImGui::DestroyContext();
}

// The first element is the program and the rest its arguments, so the vector must not be empty. No
// shell is involved, so paths need no quoting. False covers both a program that could not be run
// and a non-zero exit.
bool run(std::vector<std::string> a) {
    platform::Command c;
    c.program = a.front();
    c.args.assign(a.begin() + 1, a.end());
    c.err = platform::Stdio::pipe();
    auto r = platform::run_capture(c);
    return r && r->status.success();
}

// Copy to Host of a 4 GiB disk with 1 GiB written, and scp of the same file through the same
// control master; both land in the host's pool folder.
void BM_CopyToHostAgainstScp(benchmark::State& state) {
    auto* host = RemoteHost::get();
    if (!host) {
        state.SkipWithError(("no test host: " + RemoteHost::skip_reason()).c_str());
        return;
    }
    host->undefine_all();
    static testing_support::TempHome home;
    const auto disk = home.home() / "big.qcow2";
    // The home is static, so a repeated call finds the disk already made and skips the gigabyte of
    // writing.
    if (!std::filesystem::exists(disk)) {
        run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", disk.string(), "4G"});
        run({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1G", disk.string()});
    }
    auto master = remote::Master::start(host->entry(), trusted_known_hosts(home.home(), *host));
    if (!master) {
        state.SkipWithError(master.error().c_str());
        return;
    }
    auto lv = remote::Libvirt::open(*master->libvirt_uri());
    if (!lv) {
        state.SkipWithError(lv.error().c_str());
        return;
    }
    remote::CopyRequest request;
    request.name = "big";
    request.ram_mb = 64;
    request.disk = disk;
    std::vector<double> copy_s, scp_s;
    for (auto _ : state) {
        // Cleared before the clock starts, so every round copies to a host that has no domain left
        // from the round before.
        host->undefine_all();
        jobs::Control control(true);
        auto t0 = Clock::now();
        auto r = remote::copy_to_host(**lv, request, control, "/usr/bin/qemu-img", home.home());
        copy_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().c_str());
        // Legacy scp (-O): the test sshd has no SFTP subsystem.
        std::vector<std::string> scp = {"/usr/bin/scp", "-q", "-O", "-F", "none", "-o", "ControlMaster=no",
                                        "-o", "ControlPath=" + master->socket().string(), "-o",
                                        "ProxyCommand=/bin/false", "-o", "BatchMode=yes", "-P",
                                        std::to_string(host->port()), disk.string(),
                                        master->entry().destination() + ":" +
                                            (host->dir() / "pool" / "scp-copy.qcow2").string()};
        t0 = Clock::now();
        // ProxyCommand=/bin/false makes any new connection fail, so scp succeeds only through the
        // master's socket and cannot quietly time a connection of its own.
        if (!run(scp)) state.SkipWithError("scp failed");
        scp_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // The pool is a folder on this machine, so the copy is removed directly, and the next
        // round writes a new file instead of overwriting one.
        std::filesystem::remove(host->dir() / "pool" / "scp-copy.qcow2");
    }
    host->undefine_all();
    state.counters["copy_s"] = median(copy_s);
    state.counters["scp_s"] = median(scp_s);
    // Above 1 means Copy to Host is slower: medians of 6 s and 5 s give 1.2. The floor of 1e-9
    // keeps the division defined if the scp median is 0.
    state.counters["ratio"] = median(copy_s) / std::max(1e-9, median(scp_s));
}

// Frames while the host's sshd is killed and while it stays away: the window never waits on it.
void BM_FrameWhileTheHostGoesAway(benchmark::State& state) {
    testing_support::ensure_runtime();
    auto* host = host_with_domains(50);
    if (!host) {
        state.SkipWithError(("no test host: " + RemoteHost::skip_reason()).c_str());
        return;
    }
    testing_support::TempHome home;
    trusted_known_hosts(home.home(), *host);
    (void)remote::save_hosts(remote::hosts_file(), {host->entry()});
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
    // Declared outside the app's block because the counters are computed after the app and the
    // context are gone.
    std::vector<double> before, after;
    {
        app::VandryApp vapp;
        vapp.cpu_models = {"qemu64"};
        // Returns the milliseconds of one whole frame. The 20 ms sleeps between frames stay
        // outside it, so the counters show frame cost while the benchmark's own time is mostly
        // waiting.
        auto frame = [&] {
            io.DeltaTime = 0.05f;
            auto t0 = Clock::now();
            ImGui::NewFrame();
            vapp.update();
            ImGui::Render();
            benchmark::DoNotOptimize(app::fingerprint(*ImGui::GetDrawData()));
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        for (auto _ : state) {
            const auto connected_by = Clock::now() + std::chrono::seconds(30);
            // Frames drawn while connecting are not recorded, which keeps the connection setup out
            // of the "before" samples.
            while (Clock::now() < connected_by &&
                   !(vapp.remote && !vapp.remote->links.empty() &&
                     vapp.remote->links[0]->view()->status == remote::HostView::Status::Connected)) {
                frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Fifteen seconds with at least 20 ms between frames give at most about 750 samples,
            // and the same span is used after the kill.
            for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end;) {
                before.push_back(frame());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            host->kill_sshd();
            for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end;) {
                after.push_back(frame());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Fast frames alone would prove little if the app had not noticed the loss, so the
            // host must be shown as unreachable by the end of the second span.
            if (vapp.remote->links[0]->view()->status != remote::HostView::Status::Unreachable)
                state.SkipWithError("the host was not shown unreachable");
            // The host is shared through RemoteHost::get(), and the benchmarks registered after
            // this one need its sshd back.
            host->start_sshd();
        }
    }
    ImGui::DestroyContext();
    state.counters["before_median_ms"] = median(before);
    state.counters["before_max_ms"] = *std::max_element(before.begin(), before.end());
    state.counters["after_median_ms"] = median(after);
    state.counters["after_max_ms"] = *std::max_element(after.begin(), after.end());
    // Integer arithmetic picks the index: 700 sorted samples give 693, leaving six slower frames
    // above it. With 100 samples or fewer it is the last index, so the result equals the maximum.
    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
    };
    state.counters["before_p99_ms"] = p99(before);
    state.counters["after_p99_ms"] = p99(after);
}

// Benchmarks run in the order they are registered. One iteration is enough here, since it already
// holds two spans of 15 seconds full of frames.
BENCHMARK(BM_FrameWhileTheHostGoesAway)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StatisticsRound)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FrameWithFiftyMachines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);
// Kept last: it empties the host without updating the count kept in host_with_domains(), which
// would afterwards hand out a host lacking its 50 domains.
BENCHMARK(BM_CopyToHostAgainstScp)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
