// What five 128 MB machines under software emulation cost in resident memory, with the program's
// own command line, once with QEMU's default translation cache and once with the cache the
// program sizes to the machine. The guest is the tiny test guest running ever new code (as an OS
// booting and starting programs does), which fills a translation cache; an idle guest does not.
// Sampled every 10 s for VANDRY_BENCH_SECONDS (600 by default) per round. Figures to beat: 20
// such machines took 18.1 GB, each QEMU 820-960 MB; the goal is under 400 MB each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "machines/acceleration.hpp"
#include "machines/qemu_args.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// report() scales five machines to twenty by a factor of 4, and the printed texts say "five" in
// words, so a new count here has to be carried there too.
constexpr int MACHINES = 5;
constexpr std::uint32_t RAM_MB = 128;

// Reads one process afresh on each call. A QEMU that has ended, or cannot be read, counts as 0:
// the round's total drops, but the peak already recorded for it stands.
std::uint64_t rss_of(platform::Pid pid) {
    platform::ProcessTable table;
    if (!table.refresh_one(pid)) return 0;
    return table.find(pid)->rss_bytes;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Round {
    std::vector<std::uint64_t> peak;  // per machine
    double boot_seconds = 0;          // median time to the guest's "ready"
};

// Starts all the machines before it measures any, then watches them together for the given
// seconds. Index i means the same machine in qemus, serials, ready and peak until ready is sorted
// at the end.
Round run_round(const fs::path& dir, const fs::path& guest, const std::string& accel, int seconds) {
    std::vector<platform::Child> qemus;
    std::vector<fs::path> serials;
    for (int i = 0; i < MACHINES; ++i) {
        vm_profile::VmProfile p;
        p.name = common::fill("tcg{}", i);
        p.qcow2_path = dir / (p.name + ".qcow2");
        p.ram_mb = RAM_MB;
        p.cpus = 1;
        p.spice_port = testing_support::free_port();
        p.ssh_host_port = testing_support::free_port();
        platform::Command make{.program = "/usr/bin/qemu-img", .args = {"create", "-q", "-f", "qcow2",
                                                                          p.qcow2_path.string(), "1G"}};
        (void)platform::run_capture(make);
        auto secret = dir / (p.name + ".secret");
        (void)platform::write_private_file(secret, "ABCDEFGHIJKLMNOPQRSTUVWX");
        serials.push_back(dir / (p.name + ".serial"));
        // Both rounds use the same folder and names. A log left from the first would already hold
        // "ready" and give the second round a boot time near zero.
        fs::remove(serials.back());  // the earlier round's
        platform::Command cmd;
        cmd.program = "/usr/bin/qemu-system-x86_64";
        cmd.args = machines::qemu_args(p, accel, {secret, dir / (p.name + ".qmp")});
        // The test guest is added after the program's own arguments, so what is measured stays the
        // program's command line. The serial file is how the loop below learns that the guest has
        // booted.
        cmd.args.insert(cmd.args.end(), {"-kernel", (guest / "vmlinuz").string(), "-initrd",
                                         (guest / "initrd.gz").string(), "-append", "console=ttyS0 quiet vandry.churn",
                                         "-serial", "file:" + serials.back().string()});
        cmd.err = platform::Stdio::null();
        auto child = platform::spawn(cmd);
        if (!child) {
            std::fprintf(stderr, "could not start QEMU: %s\n", child.error().c_str());
            std::exit(1);
        }
        qemus.push_back(std::move(*child));
    }
    Round r;
    r.peak.assign(MACHINES, 0);
    // The clock starts once the last machine is spawned, so boot times leave out the time spent
    // starting the others.
    const auto began = std::chrono::steady_clock::now();
    // 0 stands for "not ready yet"; a machine's serial log is no longer read once its time is set.
    std::vector<double> ready(MACHINES, 0);
    // t counts pauses of 100 ms, so t % 100 gives a sample about every 10 s and t / 10 the seconds
    // printed. Boot times come from the clock instead, as the work in each pass adds to the
    // pauses.
    for (int t = 0;; ++t) {
        for (int i = 0; i < MACHINES; ++i)
            if (ready[i] == 0 && testing_support::read_text(serials[i]).find("ready") != std::string::npos)
                ready[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (t % 100 == 0) {
            std::uint64_t total = 0;
            std::printf("  %4d s:", t / 10);
            for (int i = 0; i < MACHINES; ++i) {
                auto rss = rss_of(qemus[i].id());
                r.peak[i] = std::max(r.peak[i], rss);
                total += rss;
                std::printf(" %5.0f", mb(rss));
            }
            std::printf("  MB (all five %.0f MB)\n", mb(total));
            std::fflush(stdout);
        }
        // Tested after the sampling, so a 600 s round still samples at t = 6000, its 61st sample.
        // A length that is no multiple of 10 ends without one: 15 s stops at t = 150, last sampled
        // at t = 100.
        if (t >= seconds * 10) break;
        std::this_thread::sleep_for(100ms);
    }
    // Machines that never became ready keep their 0 and sort to the front: {0, 0, 4.1, 4.3, 5.0}
    // gives a median of 4.1, and three zeros give 0.
    std::sort(ready.begin(), ready.end());
    r.boot_seconds = ready[MACHINES / 2];
    return r;
}

// The sum adds each machine's own peak, which may fall at different moments, so it can exceed
// every total printed during the round. Five machines at 2000 MB together become 2000 * 4 / 1024 =
// 7.8 GB for twenty.
void report(const char* what, const Round& r) {
    auto lo = *std::min_element(r.peak.begin(), r.peak.end());
    auto hi = *std::max_element(r.peak.begin(), r.peak.end());
    std::uint64_t sum = 0;
    for (auto v : r.peak) sum += v;
    std::printf("%s: peak resident %.0f-%.0f MB each, %.0f MB for five (%.1f GB for twenty at that rate); guest "
                "ready after %.1f s (median)\n",
                what, mb(lo), mb(hi), mb(sum), mb(sum) * 4 / 1024, r.boot_seconds);
}

}  // namespace

int main() {
    auto guest = fs::path(VANDRY_GUEST_DIR);
    if (!fs::exists(guest / "vmlinuz")) {
        std::fprintf(stderr, "no test guest at %s: tests/machines/make_acpi_guest.sh builds it\n", guest.c_str());
        return 1;
    }
    int seconds = 600;
    // atoi gives 0 for text that is no number, and the lower bound turns that into 10 s, enough
    // for a sample at the start and one at the end.
    if (const char* s = std::getenv("VANDRY_BENCH_SECONDS")) seconds = std::max(10, std::atoi(s));
    testing_support::TempDir dir;
    // Has the same RAM_MB as the machines run_round() starts, so the argument worked out here fits
    // them.
    vm_profile::VmProfile sized;
    sized.ram_mb = RAM_MB;
    sized.acceleration = vm_profile::Acceleration::Software;
    const auto ours = machines::accel_argument(sized, {});
    std::printf("five %u MB machines under software emulation, %d s each round; before: twenty took 18.1 GB, "
                "820-960 MB each; goal: under 400 MB each\n",
                RAM_MB, seconds);
    std::printf("QEMU's default (-accel tcg):\n");
    auto before = run_round(dir.path(), guest, "tcg", seconds);
    std::printf("the program's (-accel %s):\n", ours.c_str());
    auto after = run_round(dir.path(), guest, ours, seconds);
    report("QEMU's default cache", before);
    report("the program's cache  ", after);
    // Only the second round decides the result and the exit code. The comparison uses the
    // unrounded figure: 399.6 MB passes although it prints as 400.
    auto worst = *std::max_element(after.peak.begin(), after.peak.end());
    std::printf("%s: worst machine %.0f MB against the 400 MB goal\n", mb(worst) < 400 ? "PASS" : "FAIL", mb(worst));
    return mb(worst) < 400 ? 0 : 1;
}
