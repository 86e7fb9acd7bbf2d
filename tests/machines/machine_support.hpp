// Helpers shared by the machine runtime tests: profiles on real qcow2 disks, QEMU processes
// started by hand, and waiting for jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/jobs.hpp"
#include "machines/registry.hpp"
#include "platform/process.hpp"
#include "vm_profile/profile.hpp"

namespace machine_testing {

// Whether the machine's status is of that kind now.
bool is_status(const std::string& name, machines::VmStatus::Kind kind);

// A profile on a new 64 MiB qcow2 disk, with free ports, 64 MiB of memory and one processor.
vm_profile::VmProfile make_profile(const std::string& name, const std::filesystem::path& disk);

struct HandQemuOptions {
    std::optional<std::filesystem::path> qmp_socket;
    std::vector<std::string> extra;
    std::optional<std::filesystem::path> stderr_file;  // none: discarded
};

// A QEMU started by hand (not by the program) on the disk, the way a user or an earlier run
// would have left it.
platform::Child start_hand_qemu(const std::filesystem::path& disk, const HandQemuOptions& o = {});

// The finished job of that target and description, waiting up to the limit.
std::optional<jobs::Job> finished_job(const std::string& target, const std::string& description,
                                      std::chrono::seconds limit);

// True when qemu-img check finds no errors and no leaks.
bool image_is_clean(const std::filesystem::path& disk, std::string* report = nullptr);

// Every QEMU of the platform's executable that runs the disk.
std::vector<platform::Pid> qemus_running(const std::filesystem::path& disk);

bool process_alive(platform::Pid pid);

// A profile (disk under dir/vms, 256 MiB) whose starts boot the tiny guest answering the ACPI
// power button (always under TCG: real guests hang early under nested KVM here), its serial console
// going to the file, `options` added to its kernel's command line ("vandry.off_delay=40",
// "vandry.churn": see acpi_guest_init.c): a QEMU wrapper is put in QEMU's place until the caller
// takes it out again. None when that guest has not been built.
std::optional<vm_profile::VmProfile> acpi_guest_profile(const std::string& name, const std::filesystem::path& dir,
                                                        const std::filesystem::path& serial,
                                                        const std::string& options = "");
// The folder of the tiny guest that answers the ACPI power button (tests/machines/make_acpi_guest.sh).
inline std::filesystem::path acpi_guest_dir(const std::filesystem::path& source_dir) {
    return source_dir / "third_party" / "acpi-guest";
}
// A QEMU wrapper, written into `dir`, that boots that guest (under TCG, since real guests hang
// early under nested KVM here) with its console written to `serial`; none when it was not built.
std::optional<std::filesystem::path> acpi_guest_qemu(const std::filesystem::path& guest, const std::filesystem::path& dir,
                                                     const std::filesystem::path& serial, const std::string& options = "");

// The share of lit pixels of the guest's screen: of all of it, and of its first text line (a
// 25th of its height). Shares, so that a viewer showing the screen scaled compares with QEMU's.
struct LitPixels {
    double total = 0, top_line = 0;
};
// QEMU's screendump of the machine and a screenshot of the viewer process's window (the guest
// area above its bottom border), both kept in the artifacts folder under `name`; none when either
// could not be taken. Prints both counts, the figures a comparison rests on.
std::optional<std::pair<LitPixels, LitPixels>> viewer_against_screendump(const std::string& machine,
                                                                         platform::Pid viewer, const std::string& name);

}  // namespace machine_testing
