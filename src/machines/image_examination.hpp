// What a disk image is before anything uses it: the file itself and every file it names (backing
// files, a vmdk descriptor's extents, an external data file). qemu-img looks at one file at a time,
// under a time limit and only once that file is known to be a regular file, so an image can never
// make this program, qemu-img or QEMU open a file nobody chose, a pipe, a device or a network
// address. Import, conversion, clone, backup, restore and Start all ask here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "machines/tool_run.hpp"
#include "platform/copy.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Far more links than any honest chain of overlays has.
inline constexpr int MAX_CHAIN = 16;

struct SourceImage {
    std::filesystem::path file;
    std::string format;  // as qemu-img names it
    std::uint64_t virtual_size = 0;
    std::uint64_t actual_size = 0;
    bool operator==(const SourceImage&) const = default;
};

struct ImageLink {
    std::filesystem::path file;
    std::string format;
    bool operator==(const ImageLink&) const = default;
};

struct ImageReport {
    SourceImage image;               // the file itself
    std::vector<ImageLink> backing;  // the regular image files under it, nearest first
    bool standalone() const { return backing.empty(); }
    bool operator==(const ImageReport&) const = default;
};

// What one `qemu-img info --output=json` says of one file, as far as the checks need it.
struct LinkFacts {
    std::string format;
    std::uint64_t virtual_size = 0;
    std::uint64_t actual_size = 0;
    bool encrypted = false;
    std::optional<std::string> data_file;
    std::optional<std::string> backing_name;  // as written in the image
    std::optional<std::string> backing_full;  // as qemu-img resolved it
    std::optional<std::string> backing_format;
    std::vector<std::string> extents;  // vmdk
};
common::Result<LinkFacts> parse_link_facts(std::string_view json_text);

// True when QEMU would take the name for a protocol ("nbd://…", "nbd:host:port", "json:{…}",
// "http:…") rather than a file.
bool is_protocol_name(std::string_view name);

// The extent file names of a vmdk text descriptor, or none when the text is not one.
std::optional<std::vector<std::string>> vmdk_descriptor_extents(std::string_view text);

// Why the path is no regular file (a pipe, a device, a folder, nothing), or none. Checked before
// anything opens it: opening a pipe waits for a writer that never comes.
std::optional<std::string> not_regular_reason(const std::filesystem::path& file);

// Examines the file and its chain (blocking). `shared` reads an image a running QEMU holds (-U);
// without it such an image is refused with qemu-img's lock message. Every refusal says what was
// found and why it is refused.
common::Result<ImageReport> examine_image(const std::filesystem::path& file, bool shared);
tasks::Task<common::Result<ImageReport>> examine_image_later(std::filesystem::path file, bool shared);

// Why an overlay cannot be used where it is, naming its backing files.
std::string overlay_reason(const ImageReport& report);

// The source argument of qemu-img that opens exactly the examined chain: every link's format
// and file given, the last link told it has no backing, so nothing new can be followed.
std::string chain_source(const ImageReport& report);

// Converts the examined image (its whole chain, flattened) into a new standalone qcow2 at
// `target`, an empty file the caller claimed: qemu-img writes a hidden temporary beside it
// (".{target}.{8 hex}.partial", owner-only) that takes the claim's place only once complete.
// qemu-img dies with this program. `progress` hears bytes of the virtual size and may stop it;
// every failure removes the temporary and the claim. A stop gives the error CANCELLED_COPY.
common::Result<void> convert_onto_claim(const ImageReport& report, const std::filesystem::path& target,
                                        const platform::CopyProgress& progress);

// Why `file` must not be `name`'s disk: it is another profile's disk, or one of any machine's own
// files (UEFI variable store, TPM state, checkpoint RAM record), matched by file identity, so
// hard links and symbolic links are caught; names alone catch stores and records of no profile.
// `other_disks` false leaves out the disks of other profiles (machines may share one disk, one
// at a time).
std::optional<std::string> machine_file_reason(const std::filesystem::path& file, const std::string& name,
                                               const std::vector<vm_profile::VmProfile>& profiles,
                                               bool other_disks = true);

// Why the machine's disk (and its UEFI variable store, when it has one) must not be given to
// QEMU: anything the examination refuses, an overlay, a disk that is not qcow2, or a file that is
// another machine's own. Blocking.
std::optional<std::string> start_refusal(const vm_profile::VmProfile& p, const std::vector<vm_profile::VmProfile>& all);

}  // namespace machines
