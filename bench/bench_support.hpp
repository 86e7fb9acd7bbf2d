// Small helpers the benchmark programs share: running a real tool, timing, and the 4 GiB image
// with 256 MiB written that the disk benchmarks copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/profile.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

// True when the tool ran and exited with 0.
inline bool run(const char* program, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    auto out = platform::run_capture(cmd);
    return out && out->status.success();
}

// A 4 GiB image of the format with 256 MiB written in four stretches spread over the disk;
// `options` go to qemu-img create ("preallocation=metadata").
inline bool make_image(const std::filesystem::path& image, const std::string& format, const std::string& options = {}) {
    std::vector<std::string> create = {"create", "-q", "-f", format};
    if (!options.empty()) create.insert(create.end(), {"-o", options});
    create.insert(create.end(), {image.string(), "4G"});
    if (!run("/usr/bin/qemu-img", create)) return false;
    for (int i = 0; i < 4; ++i)
        if (!run("/usr/bin/qemu-io", {"-f", format, "-c", "write -P 0x5a " + std::to_string(i) + "G 64M", image.string()}))
            return false;
    return true;
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The benchmark's machine "bench", its disk (not yet made) in the machines folder, which exists.
inline vm_profile::VmProfile bench_profile() {
    std::filesystem::create_directories(vm_profile::vm_dir());
    vm_profile::VmProfile p;
    p.name = "bench";
    p.qcow2_path = vm_profile::vm_dir() / "bench.qcow2";
    return p;
}

}  // namespace bench_support
