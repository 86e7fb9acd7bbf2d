#include "support/real_qemu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/secure_files.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace testing_support {

std::string test_accelerator() { return "tcg"; }

// A failed ASSERT leaves only this function; the caller carries on with the test already marked as
// failed.
void make_qcow2(const std::filesystem::path& image, const std::string& size) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-img";
    cmd.args = {"create", "-q", "-f", "qcow2", image.string(), size};
    auto out = platform::run_capture(cmd);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->status.success()) << out->err;
}

RealQemu::RealQemu(RealQemuOptions o) {
    disk_ = dir_ / "disk.qcow2";
    socket_ = dir_ / (o.name + ".qmp");
    secret_ = dir_ / "spice-secret";
    log_ = dir_ / "qemu.stderr.log";
    make_qcow2(disk_);
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-system-x86_64";
    cmd.args = {"-machine", "q35", "-accel", test_accelerator(), "-m", "64", "-nodefaults",
                "-drive", "file=" + disk_.string() + ",if=virtio,format=qcow2", "-display", "none",
                "-name", o.name};
    if (o.qmp) {
        cmd.args.insert(cmd.args.end(), {"-qmp", "unix:" + socket_.string() + ",server=on,wait=off"});
    }
    if (o.spice_port != 0) {
        // Written before the spawn because QEMU loads the secret while starting. The command line
        // then carries the file's path and not the password.
        EXPECT_TRUE(platform::write_private_file(secret_, o.spice_password).ok());
        cmd.args.insert(cmd.args.end(),
                        {"-device", "qxl-vga", "-object", "secret,id=spicepw,file=" + secret_.string(), "-spice",
                         "port=" + std::to_string(o.spice_port) + ",addr=localhost,password-secret=spicepw"});
    }
    cmd.args.insert(cmd.args.end(), o.extra_args.begin(), o.extra_args.end());
    cmd.err = platform::Stdio::to_file(log_);
    auto child = platform::spawn(cmd);
    EXPECT_TRUE(child.ok()) << child.error();
    // Stays empty when the spawn failed, and wait_ready() then gives false at once. child() and
    // pid() need it filled.
    if (child) child_.emplace(std::move(*child));
}

RealQemu::~RealQemu() = default;

bool RealQemu::wait_ready() {
    if (!child_) return false;
    // The socket listens while QEMU still parses its options, before a drive is opened; a command
    // answered means the main loop runs, so the machine and its drives are all in place.
    return eventually(
        [&] {
            if (!std::filesystem::exists(socket_)) return false;
            auto conn = vm_qmp::QmpConn::connect(socket_);
            return conn.ok() && conn->cmd(vm_qmp::Json{{"execute", "query-status"}}).ok();
        },
        std::chrono::seconds(20));
}

std::string RealQemu::stderr_text() const { return read_text(log_); }

}  // namespace testing_support
