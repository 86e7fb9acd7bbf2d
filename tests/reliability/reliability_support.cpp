/*
 * Sets up and clears away what the reliability tests need: a size-limited tmpfs, a full file
 * system, dropped process handles and the program's own binary as a child. A failed mount is kept
 * as text so that a test can skip, while a binary that cannot start throws. Check the mount before
 * filling its folder, or the zeros land on the file system beneath.
 */
#include "reliability_support.hpp"

#include <fstream>
#include <thread>
#include <vector>

#include "machines/registry.hpp"


namespace reliability {

SmallTmpfs::SmallTmpfs(const std::filesystem::path& on, const std::string& size) : at_(on) {
    std::filesystem::create_directories(on);
    platform::Command cmd;
    cmd.program = "/usr/bin/mount";
    cmd.args = {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", on.string()};
    auto out = platform::run_capture(cmd);
    mounted_ = out && out->status.success();
    // Without a result mount could not be run at all; otherwise its own stderr says why it
    // refused.
    if (!mounted_) why_ = out ? out->err : out.error();
}

SmallTmpfs::~SmallTmpfs() {
    if (!mounted_) return;
    platform::Command cmd;
    cmd.program = "/usr/bin/umount";
    // -l detaches the mount at once, even while files on it are still open.
    cmd.args = {"-l", at_.string()};
    (void)platform::run_capture(cmd);
}

void fill_up(const std::filesystem::path& dir) {
    std::ofstream out(dir / "filler", std::ios::binary);
    std::vector<char> block(4096, 0);
    // At most 2^20 blocks of 4096 bytes, 4 GiB, in case the file system never fills.
    for (int i = 0; i < 1 << 20 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
    }
    out.flush();
}

ForgetMachines::~ForgetMachines() {
    for (auto& n : names) {
        machines::shared_for(n).viewer.set(std::nullopt);
        machines::shared_for(n).child.set(std::nullopt);
    }
}

platform::Child run_vandry(const std::vector<std::string>& args) {
    platform::Command cmd;
    cmd.program = VANDRY_BINARY;
    cmd.args = args;
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

}  // namespace reliability
