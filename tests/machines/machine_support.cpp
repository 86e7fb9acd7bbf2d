/*
 * Builds small QEMU machines for the tests and observes them from outside. A profile from here
 * comes with its disk image already created, and QEMU is then started either by the machines code
 * or directly as a child process. For guests that must answer ACPI, a generated shell script
 * stands in for the QEMU binary and adds a kernel, an initrd and a serial log. The remaining
 * helpers poll the job list, run qemu-img, look for processes, or compare what QEMU draws with
 * what a viewer window shows.
 */
#include "machine_support.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/file_lock.hpp"
#include "platform/process_table.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/with_conn.hpp"
#include "machines/stale_qemu.hpp"

namespace machine_testing {

bool is_status(const std::string& name, machines::VmStatus::Kind kind) {
    return machines::current_status(name).kind == kind;
}

// The image exists on return, so a caller can resize it or write patterns into it before starting
// the machine.
vm_profile::VmProfile make_profile(const std::string& name, const std::filesystem::path& disk) {
    std::filesystem::create_directories(disk.parent_path());
    testing_support::make_qcow2(disk);
    vm_profile::VmProfile p;
    p.name = name;
    p.qcow2_path = disk;
    p.ram_mb = 64;
    p.cpus = 1;
    p.spice_port = testing_support::free_port();
    p.ssh_host_port = testing_support::free_port();
    // The machine's own choice, so that its QEMU runs where the tests' QEMUs run.
    p.acceleration = testing_support::test_accelerator() == "kvm" ? vm_profile::Acceleration::Hardware
                                                                  : vm_profile::Acceleration::Software;
    return p;
}

// Starts QEMU without the machines code, so no record there knows of the process; the returned
// child belongs to the caller. A failed spawn throws.
platform::Child start_hand_qemu(const std::filesystem::path& disk, const HandQemuOptions& o) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-system-x86_64";
    std::string file = disk.string();
    std::string escaped;
    // QEMU splits a -drive value at commas and reads a doubled comma as a literal one, so
    // a,b.qcow2 must be passed as a,,b.qcow2.
    for (char c : file) escaped += (c == ',') ? std::string(",,") : std::string(1, c);
    cmd.args = {"-machine", "q35", "-accel", testing_support::test_accelerator(), "-m", "64", "-nodefaults",
                "-display", "none", "-drive", "file=" + escaped + ",if=virtio,format=qcow2"};
    // With wait=off QEMU runs at once instead of pausing until a client connects to the socket.
    if (o.qmp_socket)
        cmd.args.insert(cmd.args.end(), {"-qmp", "unix:" + o.qmp_socket->string() + ",server=on,wait=off"});
    cmd.args.insert(cmd.args.end(), o.extra.begin(), o.extra.end());
    if (o.stderr_file) cmd.err = platform::Stdio::to_file(*o.stderr_file);
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    // Wait until QEMU holds the image, as a running machine does.
    testing_support::eventually([&] { return !platform::can_open_exclusively(disk); }, std::chrono::seconds(20));
    return std::move(*child);
}

// Polls the job list until a matching job has left Running, and gives nullopt at the limit. Failed
// and cancelled jobs match too, so callers check the state. An earlier finished job with the same
// target and description also matches while it is still listed.
std::optional<jobs::Job> finished_job(const std::string& target, const std::string& description,
                                      std::chrono::seconds limit) {
    std::optional<jobs::Job> found;
    testing_support::eventually(
        [&] {
            for (auto& j : jobs::snapshot())
                if (j.target == target && j.description == description && j.state != jobs::JobState::Running) {
                    found = j;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// The report is filled whenever qemu-img could be run, also when the check fails, so a test can
// print it.
bool image_is_clean(const std::filesystem::path& disk, std::string* report) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-img";
    cmd.args = {"check", disk.string()};
    auto out = platform::run_capture(cmd);
    if (!out) return false;
    if (report) *report = out->out + out->err;
    return out->status.success() && out->out.find("No errors were found") != std::string::npos &&
           out->out.find("leaked") == std::string::npos;
}

std::vector<platform::Pid> qemus_running(const std::filesystem::path& disk) {
    auto qemus = machines::system_qemus();
    std::vector<platform::Pid> pids;
    for (auto* q : machines::qemus_on_disk(qemus, disk)) pids.push_back(q->pid);
    return pids;
}

bool process_alive(platform::Pid pid) {
    platform::ProcessTable table;
    return table.refresh_one(pid);
}

// Writes a script that passes its arguments on to QEMU, except that an accelerator other than tcg
// is replaced: "-accel kvm -m 256" becomes "-accel tcg -m 256". The guest's console goes to the
// serial file, which tests search for its messages. Gives nullopt when the kernel or initrd has
// not been built, letting a test skip.
std::optional<std::filesystem::path> acpi_guest_qemu(const std::filesystem::path& guest, const std::filesystem::path& dir,
                                                     const std::filesystem::path& serial, const std::string& options) {
    if (!std::filesystem::exists(guest / "vmlinuz") || !std::filesystem::exists(guest / "initrd.gz"))
        return std::nullopt;
    auto wrapper = dir / "qemu-acpi-guest";
    testing_support::write_text(wrapper, "#!/bin/bash\na=()\nwhile [ $# -gt 0 ]; do\n"
                                         "  if [ \"$1\" = -accel ] && [[ \"$2\" != tcg* ]]; then a+=(-accel tcg); shift 2; continue; fi\n"
                                         "  a+=(\"$1\"); shift\ndone\n"
                                         "exec /usr/bin/qemu-system-x86_64 \"${a[@]}\" -kernel '" +
                                             (guest / "vmlinuz").string() + "' -initrd '" +
                                             (guest / "initrd.gz").string() +
                                             "' -append 'console=ttyS0 quiet " + options + "' -serial 'file:" + serial.string() +
                                             "'\n");
    // The script is executed directly in QEMU's place, so it needs the execute bit.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
}

// The QEMU override is still set on return and lasts until it is set back to nullopt. It is not
// touched when the guest is missing.
std::optional<vm_profile::VmProfile> acpi_guest_profile(const std::string& name, const std::filesystem::path& dir,
                                                        const std::filesystem::path& serial, const std::string& options) {
    // This file lies in tests/machines of the source tree.
    auto source = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    auto wrapper = acpi_guest_qemu(acpi_guest_dir(source), dir, serial, options);
    if (!wrapper) return std::nullopt;
    tools::set_override(tools::Tool::QemuSystem, *wrapper);
    auto p = make_profile(name, dir / "vms" / (name + ".qcow2"));
    p.ram_mb = 256;
    // Matches the wrapper, which forces tcg whatever make_profile chose.
    p.acceleration = vm_profile::Acceleration::Software;
    return p;
}

namespace {

// Returns standard output only, without trailing newlines. The exit status is dropped, so callers
// see a failure as empty output.
std::string run_shell(const std::string& script) {
    platform::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    auto r = platform::run_capture(c);
    std::string out = r ? r->out : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The share of lit pixels of a binary PPM: of the whole screendump, or of a viewer window below
// its header bar and within its borders (the guest's screen, at whatever scale it is shown).
std::optional<LitPixels> lit_pixels(const std::filesystem::path& ppm, bool viewer) {
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    // The minimum size also keeps the viewer's crop from being empty: at 100 by 100 it leaves 88
    // by 42 pixels, and a text line of one row.
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || w < 100 || h < 100) return std::nullopt;
    // One whitespace byte separates the header from the pixels; left unread, it would shift every
    // colour channel by one.
    in.get();
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    const int x0 = viewer ? 6 : 0, y0 = viewer ? 52 : 0, x1 = viewer ? w - 6 : w, y1 = viewer ? h - 6 : h;
    const int line = y0 + (y1 - y0) / 25;  // a text line of 25
    int lit = 0, top = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
            // Lit means the three channels add up to at least 300: grey 170 gives 510 and counts,
            // pure red gives 255 and does not.
            if (px[i] + px[i + 1] + px[i + 2] < 3 * 100) continue;
            ++lit;
            top += y < line;
        }
    const double area = static_cast<double>(x1 - x0) * (y1 - y0);
    // Each share is relative to its own area. On a 720 by 400 dump the first line is 16 rows,
    // 11520 pixels, so 2880 lit ones there give 0.25.
    return LitPixels{lit / area, top / (area / 25)};
}

}  // namespace

// Gives nullopt if the socket path, the dump, the window or either picture cannot be had. Both
// pictures stay in the artifacts directory.
std::optional<std::pair<LitPixels, LitPixels>> viewer_against_screendump(const std::string& machine,
                                                                         platform::Pid viewer, const std::string& name) {
    const auto dump = testing_support::artifacts_dir() / (name + "-screendump.ppm");
    const auto shot = testing_support::artifacts_dir() / (name + "-viewer.ppm");
    auto socket = vm_profile::qmp_socket_path(machine);
    if (!socket) return std::nullopt;
    // QEMU itself writes this file, so the path must be writable for its process.
    auto dumped = tasks::block_on(vm_qmp::with_conn(*socket, [&](vm_qmp::QmpConn& c) -> common::Result<void> {
        auto r = c.cmd(nlohmann::json{{"execute", "screendump"}, {"arguments", {{"filename", dump.string()}}}});
        if (!r) return std::move(r).take_error();
        return common::success();
    }));
    // The search can print several window ids, one per line; the last is used.
    const std::string window = run_shell("xdotool search --onlyvisible --pid " + std::to_string(viewer) + " | tail -1");
    if (!dumped || window.empty()) return std::nullopt;
    run_shell("import -window " + window + " " + shot.string());
    auto qemu = lit_pixels(dump, false), seen = lit_pixels(shot, true);
    if (!qemu || !seen) return std::nullopt;
    std::cout << name << ": share of lit pixels in QEMU's screendump " << qemu->total << " (first line "
              << qemu->top_line << "), in the viewer " << seen->total << " (first line " << seen->top_line << ")\n";
    return std::pair{*qemu, *seen};
}

}  // namespace machine_testing
