/*
 * Turns an existing disk image into a machine. start_import_job queues import_machine, which
 * leaves the work to build_import: it has probe_source examine the image and its chain, then
 * either points the new profile at the file itself or converts the chain into a new qcow2. The
 * profile is saved last, so a refusal or failed conversion leaves none behind. Conversion blocks,
 * so it runs off the coroutine, with the job's control carrying progress and cancellation. A
 * caller that only wants the examination gets it through spawn_source_probe.
 */
#include "machines/import_disk.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "machines/create_vm.hpp"
#include "machines/disk_tool.hpp"
#include "machines/lifecycle.hpp"
#include "platform/new_file.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* NAME_RULE = "Name must be unique and only contain letters, numbers, '-' or '_'.";

// Gives a value only for a non-negative integer: a missing key, a string, a negative number or a
// fraction all give none, so a size is never wrapped or rounded into shape.
std::optional<std::uint64_t> unsigned_member(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The conversion into a claimed, owner-only file; anything short of a complete image takes the
// claim away again.
common::Result<void> convert_into(const ImageReport& src, const fs::path& target, const jobs::ControlPtr& control) {
    const auto& file = src.image.file;
    if (auto claimed = platform::create_new_file(target); !claimed)
        return common::err(common::fill("could not create disk image {}: {}", common::path_text(target), claimed.error()));
    // Taken before the conversion, so that still_same_file has something to compare the source
    // with once qemu-img is done.
    const auto before = platform::file_signature(file);
    auto converted = convert_onto_claim(src, target, copy_progress(control));
    // convert_onto_claim removes the claim on its own failures. Here it has succeeded and the
    // target is a finished image, so this late refusal has to delete it itself.
    if (converted && !still_same_file(file, before)) {
        platform::remove_file_quietly(target);
        converted = common::err(common::fill("{} went away while it was converted", common::path_text(file)));
    }
    // Passed on without added text, because a stop is recognised by comparing the error with
    // CANCELLED_COPY; a wrapped message would no longer match.
    if (!converted && converted.error() == CANCELLED_COPY) return converted;
    if (!converted)
        return common::err(common::fill("could not convert {}: {} — no machine was created", common::path_text(file),
                                        converted.error()));
    return common::success();
}

// Checks that matter only when the image itself becomes the disk, since the machine would then
// write to it. Both folders are made canonical first, so a backup reached through a link or ".."
// is still recognised; only files directly in the backups folder match.
std::optional<std::string> in_place_refusal(const std::string& name, const fs::path& disk) {
    std::error_code ec;
    auto backups = fs::weakly_canonical(vm_profile::vm_dir() / "backups", ec);
    auto folder = fs::weakly_canonical(disk.parent_path(), ec);
    if (!ec && folder == backups)
        return common::fill("{} is a backup; restore it with \"Restore from Backup…\" or import a copy of it",
                            common::path_text(disk));
    return machine_file_reason(disk, name, vm_profile::list());
}

std::string must_flatten(const ImageReport& r) {
    return common::fill("{}; choose \"flatten into a standalone copy\" to import a copy of the whole chain instead",
                        overlay_reason(r));
}

// Order matters here: names and image are checked before anything is created, the disk is complete
// before the profile is saved, and each early return leaves the source as it was. Parameters are
// taken by value because the coroutine can outlive its caller's variables.
tasks::Task<common::Result<void>> build_import(vm_profile::NewVmParams params, fs::path source,
                                               jobs::ControlPtr control, bool flatten) {
    if (!vm_profile::is_valid_name(params.name)) co_return common::err(NAME_RULE);
    if (auto problem = vm_profile::name_problem(params.name)) co_return common::err(*problem);
    std::error_code ec;
    // The path may end up in the profile, where a relative one would depend on the working
    // directory of a later run.
    source = fs::absolute(source, ec);
    auto probing = probe_source(source);
    auto src = co_await std::move(probing);
    if (!src) co_return common::err(common::fill("{} — no machine was created", src.error()));
    if (!src->standalone() && !flatten) co_return common::err(common::fill("{} — no machine was created", must_flatten(*src)));
    auto profile = vm_profile::new_profile(params);
    if (!profile) co_return std::move(profile).take_error();
    profile->notes = import_notes(src->image, !src->standalone());
    // Both conditions are needed: a qcow2 overlay has the right format but still depends on its
    // backing files, so with `flatten` it takes the conversion branch like a raw or vmdk image.
    const bool in_place = src->standalone() && used_in_place(src->image.format);
    if (in_place) {
        profile->qcow2_path = source;
        // probe_source asked the ownership question with an empty name; this asks it again with
        // the new machine's name and adds the backups rule.
        if (auto refused = in_place_refusal(params.name, source))
            co_return common::err(common::fill("{} — no machine was created", *refused));
    } else {
        if (auto taken = machine_file_reason(profile->qcow2_path, params.name, vm_profile::list()))
            co_return common::err(common::fill("{} — no machine was created", *taken));
        if (auto made = platform::create_dir_all(vm_profile::vm_dir()); !made)
            co_return common::err(common::fill("could not create machines folder: {}", made.error()));
        // Looked at before converting, so an existing file is reported plainly and never reaches
        // the clean-up paths that delete the target.
        if (platform::name_taken(profile->qcow2_path))
            co_return common::err(common::fill("A disk image already exists at {} — it was left untouched and no "
                                               "machine was created",
                                               common::path_text(profile->qcow2_path)));
        // The lambda owns copies of the report, the target and the control, so the blocking work
        // refers to nothing in this coroutine's frame.
        auto work = [s = *src, target = profile->qcow2_path, control] { return convert_into(s, target, control); };
        auto task = tasks::run_blocking(std::move(work));
        auto done = co_await std::move(task);
        // Two results are nested: the outer one says whether the blocking work ran at all, the
        // inner one is convert_into's own answer, already worded for the user or the bare
        // cancellation.
        if (!done) co_return common::err(common::fill("could not convert {}: {}", common::path_text(source), done.error()));
        if (!*done) co_return std::move(*done);
    }
    auto saved = vm_profile::is_valid_name(params.name) ? vm_profile::save(*profile)
                                                         : common::Result<void>(common::err(NAME_RULE));
    // Only a disk made by this import is removed when the profile cannot be saved. An in-place
    // disk is the user's own file and must survive.
    if (!saved && !in_place) platform::remove_file_quietly(profile->qcow2_path);
    co_return saved;
}

}  // namespace

bool used_in_place(std::string_view format) { return format == "qcow2"; }

// Together with used_in_place this is the whole set parse_source_info accepts; a format in neither
// is refused there.
bool converted(std::string_view format) {
    return format == "raw" || format == "vmdk" || format == "vdi" || format == "vhdx" || format == "vpc";
}

common::Result<SourceImage> parse_source_info(std::string_view json_text, const fs::path& file,
                                              std::uint64_t file_size) {
    auto parsed = parse_info_json(json_text);
    if (!parsed) return std::move(parsed).take_error();
    const json doc = std::move(*parsed);
    if (!doc.is_object()) return common::err("qemu-img info did not report a format");
    auto format = doc.find("format");
    if (format == doc.end() || !format->is_string()) return common::err("qemu-img info did not report a format");
    SourceImage s;
    s.file = file;
    s.format = format->get<std::string>();
    auto virtual_size = unsigned_member(doc, "virtual-size");
    if (!virtual_size) return common::err("qemu-img info did not report virtual-size");
    s.virtual_size = *virtual_size;
    // Optional, unlike the virtual size: a missing value becomes 0 instead of an error.
    s.actual_size = unsigned_member(doc, "actual-size").value_or(0);
    if (!used_in_place(s.format) && !converted(s.format))
        return common::err(common::fill("{} is a {} image; a machine's disk can be qcow2, raw, vmdk, vdi, vhdx or vpc",
                                        common::path_text(file), s.format));
    // 1000 bytes leave a remainder of 488 and are refused, while 1048576 bytes are exactly 2048
    // sectors and pass. Zero needs its own test because 0 % 512 is 0.
    if (s.format == "raw" && (file_size == 0 || file_size % 512 != 0))
        return common::err(common::fill("{} is not a disk image: its {} bytes are no whole number of 512-byte sectors",
                                        common::path_text(file), file_size));
    return s;
}

tasks::Task<common::Result<ImageReport>> probe_source(fs::path file) {
    std::error_code ec;
    file = fs::absolute(file, ec);
    // The file's identity, not its name, tells another machine's disk or store.
    if (auto owned = machine_file_reason(file, {}, vm_profile::list())) co_return common::err(*owned);
    auto task = examine_image_later(file, false);
    co_return co_await std::move(task);
}

namespace {
// Runs detached, so it owns both the path and the sender; references would dangle once
// spawn_source_probe has returned.
tasks::Task<void> send_probe(fs::path file, tasks::Sender<common::Result<ImageReport>> tx) {
    auto task = probe_source(std::move(file));
    tx.send(co_await std::move(task));
}
}  // namespace

tasks::Receiver<common::Result<ImageReport>> spawn_source_probe(fs::path file) {
    auto [tx, rx] = tasks::oneshot<common::Result<ImageReport>>();
    tasks::spawn(send_probe(std::move(file), std::move(tx)));
    // The move is spelled out because a structured binding is not moved from implicitly on return.
    return std::move(rx);
}

// Text without a line end waits in pending_ for the next piece. "    (12.3" gives none;
// "4/100%)\r" then completes the line and gives 12.34. With several complete lines in one piece
// the last valid one wins.
std::optional<double> ConvertProgress::feed(std::string_view chunk) {
    pending_.append(chunk);
    std::optional<double> latest;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] != '\r' && pending_[i] != '\n') continue;
        auto line = common::trim_ascii(std::string_view(pending_).substr(start, i - start));
        start = i + 1;
        constexpr std::string_view tail = "/100%)";
        // The shortest line accepted is 8 characters, such as "(5/100%)": the bracket, one
        // character of number and the 6 of the tail. This also keeps the length computed below
        // from underflowing.
        if (line.size() < 2 + tail.size() || line.front() != '(' || !line.ends_with(tail)) continue;
        auto number = std::string(line.substr(1, line.size() - 1 - tail.size()));
        char* end = nullptr;
        double v = std::strtod(number.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end must be reached for the
        // whole text to count as a number. The range test also drops NaN, which fails both
        // comparisons.
        if (end && *end == '\0' && v >= 0 && v <= 100) latest = v;
    }
    // `start` is just past the last line end, so only the unfinished line is kept.
    pending_.erase(0, start);
    if (pending_.size() > 4096) pending_.clear();  // no such line is this long
    return latest;
}

std::string import_notes(const SourceImage& src, bool flattened) {
    // Tested before the format: a flattened qcow2 overlay would otherwise be noted as a disk used
    // where it is.
    if (flattened)
        return common::fill("flattened from {} and its backing files ({}, {} virtual)", common::path_text(src.file),
                            src.format, format_bytes_short(src.virtual_size));
    if (used_in_place(src.format))
        return common::fill("uses the existing disk {} ({} virtual)", common::path_text(src.file), format_bytes_short(src.virtual_size));
    return common::fill("imported from {} ({}, {} virtual)", common::path_text(src.file), src.format, format_bytes_short(src.virtual_size));
}

tasks::Task<common::Outcome> import_machine(vm_profile::NewVmParams params, fs::path source, jobs::ControlPtr control,
                                            tasks::Sender<common::Result<std::string>> answer, bool flatten) {
    // Name and source are copied out first, because both parameters are moved into build_import
    // and the final message still needs them.
    auto name = params.name;
    auto from = common::path_text(source);
    auto task = build_import(std::move(params), std::move(source), std::move(control), flatten);
    auto built = co_await std::move(task);
    co_return answer_made(built, answer, name, common::fill("Imported {} from {}", name, from));
}

std::uint64_t start_import_job(vm_profile::NewVmParams params, fs::path source,
                               tasks::Sender<common::Result<std::string>> answer, bool flatten) {
    params.name = common::trimmed(params.name);
    auto control = std::make_shared<jobs::Control>(true);
    // Copied out in a statement of its own: arguments of one call are evaluated in no fixed order,
    // and the call below also moves `params`.
    auto target = params.name;
    // The job and its body share one control, so what is asked of the job reaches the running
    // conversion.
    return jobs::run(jobs::JobKind::Import, std::move(target), "Import VM",
                     import_machine(std::move(params), std::move(source), control, std::move(answer), flatten), control);
}

}  // namespace machines
