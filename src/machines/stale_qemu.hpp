// Recognising the QEMU processes that run a given disk image, telling which machine each belongs
// to, and clearing a machine's own left-over ones away before a launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"
#include "platform/process_table.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

struct VmShared;

// The value of the "file" key in one of QEMU's option lists ("file=a,,b,if=virtio" gives "a,b"),
// the last one when it is given twice; none when the list has no such key.
std::optional<std::string> option_value(std::string_view options, std::string_view key);

// True when the command line opens exactly that disk: a -drive whose file= value (or an -hda..-hdd
// value) is the path, spelled the same or leading to the same file (a link, a hard link, "." or
// ".." on the way). A path that merely contains the disk's path does not count, and no other
// argument is looked at.
bool runs_disk(const std::vector<std::string>& args, const std::filesystem::path& disk);

// The guest name a QEMU was started with (the last -name, QEMU's doubled commas undone), none
// without one.
std::optional<std::string> qemu_guest_name(const std::vector<std::string>& args);
// The guest RAM in MiB of "-m N" as this program starts QEMU; none for any other spelling.
std::optional<std::uint32_t> qemu_ram_mb(const std::vector<std::string>& args);
// The value of the last "-accel" ("kvm", "tcg,tb-size=64"), as the QEMU was started with it; none
// for a QEMU started without one.
std::optional<std::string> qemu_accel(const std::vector<std::string>& args);

// The machine a QEMU running `disk` belongs to: the one its -name names; else the one whose
// monitor socket it serves; else, for one started by another tool, the first by name of those
// whose disk that is, so that every scan and every launch picks the same one. None only when no
// profile names either.
std::optional<std::string> qemu_owner(const std::vector<std::string>& args,
                                      const std::vector<vm_profile::VmProfile>& profiles,
                                      const std::filesystem::path& disk);

// The machine a QEMU started by this program runs: its -name, when it serves that machine's own
// monitor socket in this account's runtime folder. None for a QEMU started any other way.
std::optional<std::string> own_machine_of(const std::vector<std::string>& args);

// A process of the platform's own QEMU executable (compared component by component).
bool is_system_qemu(const platform::ProcessInfo& p);

// Every running process of the platform's own QEMU executable.
std::vector<platform::ProcessInfo> system_qemus();

// The drives of a set of QEMU processes, each looked at once: a scan over many machines asks it
// for each machine's disk, which costs one look at that disk (none when no QEMU has a drive).
class DriveIndex {
public:
    // Keeps pointers into `qemus`, which must outlive the index.
    explicit DriveIndex(const std::vector<platform::ProcessInfo>& qemus);
    // The processes that run the disk, lowest process id first.
    std::vector<const platform::ProcessInfo*> on_disk(const std::filesystem::path& disk) const;

private:
    struct Entry {
        const platform::ProcessInfo* qemu;
        std::filesystem::path spelled;  // lexically normal
        std::optional<platform::FileSignature> file;
    };
    std::vector<Entry> entries_;
};

// The processes among them that run the disk, lowest process id first.
std::vector<const platform::ProcessInfo*> qemus_on_disk(const std::vector<platform::ProcessInfo>& qemus,
                                                        const std::filesystem::path& disk);

// A machine's disk held for its launch, so no other machine on that disk starts meanwhile; given
// back when dropped, by which time the new QEMU itself shows that the disk is in use.
class DiskClaim {
public:
    DiskClaim() = default;
    DiskClaim(DiskClaim&& other) noexcept;
    DiskClaim& operator=(DiskClaim&& other) noexcept;
    ~DiskClaim();

private:
    friend common::Result<DiskClaim> claim_disk(const vm_profile::VmProfile&,
                                                const std::vector<vm_profile::VmProfile>&);
    explicit DiskClaim(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

// Takes the machine's disk for a launch, or refuses with "{}'s disk is in use by {}, which is {}"
// while another machine on that disk (among `profiles`, which hold the machine itself) runs, shuts
// down or is being launched, or while a QEMU on it belongs to another machine or is already held
// by another machine's record.
common::Result<DiskClaim> claim_disk(const vm_profile::VmProfile& profile,
                                     const std::vector<vm_profile::VmProfile>& profiles);

// Kills every QEMU still running the machine's disk, by the path spelled as the profile spells it,
// that belongs to this machine (a left-over of an earlier run, or one started by another tool that
// falls to it) and no other machine's record holds, and, if there was one, waits until the disk is
// free. Returns how many were killed.
tasks::Task<std::size_t> kill_stale_orphan(vm_profile::VmProfile profile,
                                             std::vector<vm_profile::VmProfile> profiles);

// The QEMUs that the machines' records hold: children still running and adopted processes; the
// record `except` (a machine's own) left out.
std::vector<platform::Pid> held_qemus(const VmShared* except = nullptr);

// Tries up to `attempts` times, `pause` apart, until nothing holds the disk; true once it is free.
tasks::Task<bool> wait_for_disk_release(std::filesystem::path disk, int attempts = 40,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(250));

}  // namespace machines
