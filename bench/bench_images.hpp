// What the disk benchmarks share: running a tool to its end, and the 4 GiB image with 256 MiB
// written that they copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace bench {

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

}  // namespace bench
