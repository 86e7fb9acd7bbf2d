// "Use existing disk…": a machine made around a disk image the user already has. A qcow2 image
// that stands alone becomes the machine's disk where it is; raw, vmdk, vdi, vhdx and vpc images
// are converted to a new qcow2 in the machines folder, the source left as it was; an overlay is
// taken only flattened into a standalone copy there, when the user asks for that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "machines/image_examination.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"
#include "vm_profile/new_vm.hpp"

namespace machines {

// The formats taken: qcow2 in place, the others converted.
bool used_in_place(std::string_view format);
bool converted(std::string_view format);

// The image as `qemu-img info --output=json` describes it, or why it cannot be a machine's disk:
// not JSON, no format or size, a format that is not a disk image taken here, or a "raw" file that
// is no whole number of 512-byte sectors (qemu-img calls any file raw; `file_size` is its length).
common::Result<SourceImage> parse_source_info(std::string_view json_text, const std::filesystem::path& file,
                                              std::uint64_t file_size);

// Examines the file and its chain without -U (an image that a running QEMU holds is refused with
// qemu-img's own lock message), and refuses a file that belongs to another machine.
tasks::Task<common::Result<ImageReport>> probe_source(std::filesystem::path file);
tasks::Receiver<common::Result<ImageReport>> spawn_source_probe(std::filesystem::path file);

// Reads the progress lines of `qemu-img convert -p` ("    (12.34/100%)", ended by "\r") as they
// arrive in pieces; the latest whole percentage in each piece, if any.
class ConvertProgress {
public:
    std::optional<double> feed(std::string_view chunk);

private:
    std::string pending_;
};

// The notes of the imported machine's profile.
std::string import_notes(const SourceImage& src, bool flattened = false);

// The job body: the new machine's name (or the error) is sent on `answer` before the job ends. A
// failed or cancelled conversion kills qemu-img and leaves no partial file and no profile. An
// overlay is refused unless `flatten`, which copies its whole chain into a new standalone qcow2.
tasks::Task<common::Outcome> import_machine(vm_profile::NewVmParams params, std::filesystem::path source,
                                            jobs::ControlPtr control,
                                            tasks::Sender<common::Result<std::string>> answer, bool flatten = false);

// Records and runs the cancellable "Import VM" job (kind Import, the new name as target).
std::uint64_t start_import_job(vm_profile::NewVmParams params, std::filesystem::path source,
                               tasks::Sender<common::Result<std::string>> answer, bool flatten = false);

}  // namespace machines
