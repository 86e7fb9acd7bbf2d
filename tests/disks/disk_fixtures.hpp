// Helpers shared by the disk tests: real qemu-img and qemu-io on real images, and the fake tool
// standing in for qemu-img where a failure must be shown that the real one will not produce.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/registry.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/profile.hpp"

namespace disks_test {

using testing_support::EnvGuard;
using testing_support::TempDir;

inline vm_profile::VmProfile profile_for(const std::string& name, const std::filesystem::path& image) {
    vm_profile::VmProfile p;
    p.name = name;
    p.qcow2_path = image;
    p.ram_mb = 64;
    p.cpus = 1;
    p.spice_port = vm_profile::port_bases().spice;  // slot 0
    p.ssh_host_port = vm_profile::port_bases().ssh;
    return p;
}

// Runs a real tool to its end; fails the test when it cannot start or exits non-zero.
inline std::string run_ok(const std::string& program, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    auto out = platform::run_capture(cmd);
    EXPECT_TRUE(out.ok()) << program << ": " << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << program << ": " << out->err;
    return out->out;
}

// Writes a byte pattern into the guest-visible disk through qemu-io.
inline void guest_write(const std::filesystem::path& image, const std::string& pattern, const std::string& offset,
                        const std::string& length) {
    run_ok("/usr/bin/qemu-io", {"-f", "qcow2", "-c", "write -P " + pattern + " " + offset + " " + length, image.string()});
}

// True when the guest-visible range holds the pattern throughout.
inline bool guest_reads(const std::filesystem::path& image, const std::string& pattern, const std::string& offset,
                        const std::string& length) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-io";
    cmd.args = {"-r", "-U", "-f", "qcow2", "-c", "read -P " + pattern + " " + offset + " " + length, image.string()};
    auto out = platform::run_capture(cmd);
    return out && out->status.success() && out->out.find("Pattern verification failed") == std::string::npos;
}

// Argument lists written one per line, each call ended by a line "--".
inline std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& record) {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream text(testing_support::read_text(record));
    for (std::string line; std::getline(text, line);) {
        if (line == "--") out.emplace_back();
        else out.back().push_back(line);
    }
    out.pop_back();
    return out;
}

// The fake tool in qemu-img's place, with the behaviour given, recording its arguments.
class FakeQemuImg {
public:
    FakeQemuImg(std::optional<std::string> stdout_text, std::optional<std::string> stderr_text, int exit_code)
        : record_(dir_ / "args"),
          rec_("FAKE_RECORD", record_.string()),
          out_("FAKE_STDOUT", std::move(stdout_text)),
          err_("FAKE_STDERR", std::move(stderr_text)),
          exit_("FAKE_EXIT", std::to_string(exit_code)) {
        tools::set_override(tools::Tool::QemuImg, testing_support::helper_program());
    }
    ~FakeQemuImg() { tools::set_override(tools::Tool::QemuImg, std::nullopt); }

    // Every call's arguments, one list per call.
    std::vector<std::vector<std::string>> calls() const { return recorded_calls(record_); }

private:
    TempDir dir_;
    std::filesystem::path record_;
    EnvGuard rec_, out_, err_, exit_;
};

// A stand-in for qemu-img whose answer changes from call to call, for an operation that reads the
// image before and after changing it: the n-th call prints the n-th text and exits with the n-th
// status, the last answer repeating. Arguments are recorded as the fake tool records them.
class ScriptedQemuImg {
public:
    struct Answer {
        std::string out;
        int exit_code = 0;
    };
    explicit ScriptedQemuImg(const std::vector<Answer>& answers) {
        for (std::size_t i = 0; i < answers.size(); ++i) {
            testing_support::write_text(dir_ / ("out" + std::to_string(i + 1)), answers[i].out);
            testing_support::write_text(dir_ / ("exit" + std::to_string(i + 1)), std::to_string(answers[i].exit_code));
        }
        auto d = dir_.path().string();
        testing_support::write_text(dir_ / "qemu-img",
                                    "#!/bin/sh\nd='" + d + "'\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/args\"\n"
                                    "echo -- >> \"$d/args\"\n"
                                    "n=$(grep -c -x -e -- \"$d/args\")\n"
                                    "[ -f \"$d/out$n\" ] || n=" + std::to_string(answers.size()) + "\n"
                                    "cat \"$d/out$n\"\n"
                                    "exit $(cat \"$d/exit$n\")\n");
        std::filesystem::permissions(dir_ / "qemu-img", std::filesystem::perms::owner_all);
        tools::set_override(tools::Tool::QemuImg, dir_ / "qemu-img");
    }
    ~ScriptedQemuImg() { tools::set_override(tools::Tool::QemuImg, std::nullopt); }

    std::vector<std::vector<std::string>> calls() const { return recorded_calls(dir_ / "args"); }

private:
    TempDir dir_;
};

// Leaves the machine's status as the test found it (Stopped) whatever happens.
class StatusGuard {
public:
    StatusGuard(const std::string& name, machines::VmStatus status) : vm_(machines::shared_for(name)) {
        machines::set_status(vm_, std::move(status));
    }
    ~StatusGuard() { machines::set_status(vm_, machines::VmStatus::stopped()); }

private:
    machines::VmShared& vm_;
};

// Sets the process's umask for the test's lifetime.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

// The permission bits of the entry itself.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class RuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::ensure_runtime(); }
};

}  // namespace disks_test
