/*
 * Decides whether an image file may serve as a machine's disk, and copies an accepted image with
 * its backing chain into a single qcow2 file. examine_image judges a file by its type and any
 * descriptor text before qemu-img is run on it, then follows the backing names in qemu-img's JSON
 * from link to link. The resulting ImageReport holds the top image and its backing files, nearest
 * first; overlay_reason words it for the user, and chain_source turns it into the source that
 * convert_onto_claim hands to qemu-img. Refusals travel as optional strings, where none means no
 * objection, and failures as Result errors. start_refusal applies the same examination to a
 * machine's own disk and UEFI store.
 */
#include "machines/image_examination.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "machines/checkpoints.hpp"
#include "machines/disk_tool.hpp"
#include "machines/import_disk.hpp"
#include "machines/lifecycle.hpp"
#include "machines/tool_run.hpp"
#include "platform/copy.hpp"
#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/disks.hpp"
#include "vm_profile/machine_files.hpp"

namespace machines {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A vmdk descriptor is a few hundred bytes of text; nothing larger is read as one.
constexpr std::uintmax_t MAX_DESCRIPTOR = 64 * 1024;

// The result must not be empty: convert_onto_claim takes an empty reason to mean success, so a
// tool that fails without a word still gets a sentence here.
std::string tool_failure(const ToolRun& ran) {
    auto text = common::trimmed(common::utf8_lossy(ran.err));
    return text.empty() ? std::string("qemu-img failed with no error output") : text;
}

// --- what a file is ---

std::string kind_text(fs::file_type t) {
    // Callers come here only after ruling out a regular file. A type that could not be determined
    // falls to the default and reads as "special file".
    switch (t) {
        case fs::file_type::directory: return "folder";
        case fs::file_type::fifo: return "pipe (FIFO)";
        case fs::file_type::socket: return "socket";
        case fs::file_type::block: return "block device";
        case fs::file_type::character: return "character device";
        case fs::file_type::not_found: return "missing file";
        default: return "special file";
    }
}

// Follows symbolic links, so a link to a regular file counts as regular. The error is dropped
// because the type carries it: a missing file gives not_found, and other failures give a type that
// is not regular either, which callers refuse.
fs::file_type type_of(const fs::path& p) {
    std::error_code ec;
    return fs::status(p, ec).type();
}

// Device and inode together name a file whatever path leads to it, which is how a backing loop
// through links or differently spelled paths is noticed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity(const fs::path& p) {
    if (auto sig = platform::file_signature(p)) return std::pair{sig->device, sig->inode};
    return std::nullopt;
}

// Both paths are resolved through their symbolic links first, so a link inside the folder that
// points elsewhere is judged by its target. With folder /vms, /vms/a/x.vmdk gives "a/x.vmdk" and
// is inside, /other/x.vmdk gives "../other/x.vmdk" and is not, and the folder itself gives "." and
// is not. A path that cannot be resolved counts as outside.
bool within(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    auto f = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto d = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto rel = f.lexically_relative(d);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The descriptor's path should be absolute, as examine_image makes it, because its parent folder
// is both the base for relative extents and the limit for all of them. For /vms/disk.vmdk,
// "disk-flat.vmdk" becomes /vms/disk-flat.vmdk and passes, while "../other.vmdk" is refused.
std::optional<std::string> extent_refusal(const fs::path& descriptor, const std::string& extent) {
    const auto where = common::path_text(descriptor);
    // Tested before the name is treated as a path: joined to the folder, an address would look
    // like an ordinary relative file name.
    if (is_protocol_name(extent))
        return common::fill("{} is a vmdk image whose extent \"{}\" is a network or protocol address — QEMU would "
                            "connect to it, so the image is refused",
                            where, extent);
    const auto folder = descriptor.parent_path();
    fs::path file = common::path_from_utf8(extent);
    if (file.is_relative()) file = folder / file;
    if (!within(file, folder))
        return common::fill("{} is a vmdk image whose extent \"{}\" lies outside its folder {} — converting it would "
                            "read that file, so the image is refused",
                            where, extent, common::path_text(folder));
    if (auto t = type_of(file); t != fs::file_type::regular)
        return common::fill("{} is a vmdk image whose extent \"{}\" is a {}, not a regular file — the image is "
                            "refused",
                            where, extent, kind_text(t));
    return std::nullopt;
}

// A text descriptor is checked before qemu-img opens its extents: a pipe among them would hold
// qemu-img, and a file outside the folder would be read.
std::optional<std::string> descriptor_refusal(const fs::path& file) {
    // None here means only that the text gives no ground for refusal. A file over 64 KiB, one that
    // cannot be read and one that is no descriptor all go on to qemu-img, whose own list of
    // extents is checked in link_refusal.
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > MAX_DESCRIPTOR) return std::nullopt;
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    auto extents = vmdk_descriptor_extents(*text);
    if (!extents) return std::nullopt;
    for (const auto& e : *extents)
        if (auto why = extent_refusal(file, e)) return why;
    return std::nullopt;
}

bool accepted_format(std::string_view f) { return used_in_place(f) || converted(f); }

// The refusals every file of a chain gets, once qemu-img has described it.
std::optional<std::string> link_refusal(const fs::path& file, const LinkFacts& facts) {
    // Works from what qemu-img reported, so it also covers extents that descriptor_refusal did not
    // see, such as those of a descriptor embedded in a larger vmdk.
    const auto where = common::path_text(file);
    if (facts.encrypted || facts.format == "luks")
        return common::fill("{} is an encrypted image ({}) — QEMU would need its passphrase, which Vandry cannot "
                            "give it, so the image is refused",
                            where, facts.format);
    if (facts.data_file)
        return common::fill("{} keeps its data in another file, {} (an external data file) — QEMU would read and "
                            "write that file as the machine's disk, so the image is refused",
                            where, *facts.data_file);
    for (const auto& e : facts.extents)
        if (auto why = extent_refusal(file, e)) return why;
    return std::nullopt;
}

// Without a format qemu-img detects it from the content; with one, that format is imposed.
// `shared` adds -U, which lets qemu-img read an image that another QEMU process holds open.
common::Result<LinkFacts> describe(const fs::path& file, const std::optional<std::string>& format, bool shared) {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::QemuImg);
    cmd.args = {"info", "--output=json"};
    if (shared) cmd.args.push_back("-U");
    if (format) cmd.args.insert(cmd.args.end(), {"-f", *format});
    cmd.args.push_back(common::path_text(file));
    const auto limit = examine_time_limit();
    auto ran = run_tool(cmd, limit, {}, {});
    if (!ran) return common::err(common::fill("could not run qemu-img: {}", ran.error()));
    // Checked before the exit status, since a run stopped at the limit would otherwise be reported
    // as a plain tool failure without the likely reason.
    if (ran->timed_out)
        return common::err(common::fill("qemu-img did not finish reading {} within {} s and was stopped — the image "
                                        "may name a pipe, a device or a network address that never answers",
                                        common::path_text(file),
                                        common::fixed(std::chrono::duration<double>(limit).count(), 0)));
    if (!ran->status.success()) return common::err(tool_failure(*ran));
    return parse_link_facts(ran->out);
}

// A member of another type reads as absent, so a caller needs one test for both cases.
std::optional<std::string> string_member(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Zero also stands for a missing, negative or non-numeric member, so it suits only values that are
// informative, not required.
std::uint64_t unsigned_or_zero(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Does not follow symbolic links: a link put in the claim's place is no longer the claim, even if
// it points to an empty file.
bool is_empty_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular && fs::file_size(p, ec) == 0 && !ec;
}

// The formats whose QEMU driver takes a "backing" option; QEMU rejects the whole node when a
// driver is given an option it does not know.
bool has_backing_option(std::string_view format) { return format == "qcow2" || format == "vmdk" || format == "qed"; }

// Inside the folder by its path, or one of its files under another name (a hard link).
bool in_tpm_state(const fs::path& file, const vm_profile::DiskIdentity& id, const fs::path& tpm) {
    // The cheap path test comes first; the walk over the folder is needed only for a file that
    // lies elsewhere but shares its identity with one inside. If the folder does not exist, the
    // iterator sets the error and the loop does not run.
    if (within(file, tpm) || vm_profile::disk_identity(tpm) == id) return true;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tpm, ec), end; !ec && it != end; it.increment(ec))
        if (vm_profile::disk_identity(it->path()) == id) return true;
    return false;
}

// Read-only, and without QEMU's own locks: the caller holds the source for reading, a lock over
// the whole file that QEMU's lock test takes for someone refusing to share a consistent read.
json file_node(const fs::path& file) {
    return {{"driver", "file"}, {"filename", common::path_text(file)}, {"read-only", true}, {"locking", "off"}};
}

}  // namespace

// Format and virtual size are required and their absence is an error; the other facts are optional
// and keep their defaults when missing or of the wrong type.
common::Result<LinkFacts> parse_link_facts(std::string_view json_text) {
    auto parsed = parse_info_json(json_text);
    if (!parsed) return std::move(parsed).take_error();
    const json doc = std::move(*parsed);
    if (!doc.is_object()) return common::err("qemu-img info did not report a format");
    LinkFacts f;
    auto format = string_member(doc, "format");
    if (!format) return common::err("qemu-img info did not report a format");
    f.format = *format;
    auto vs = doc.find("virtual-size");
    if (vs == doc.end() || !vs->is_number_unsigned()) return common::err("qemu-img info did not report virtual-size");
    f.virtual_size = vs->get<std::uint64_t>();
    f.actual_size = unsigned_or_zero(doc, "actual-size");
    if (auto enc = doc.find("encrypted"); enc != doc.end() && enc->is_boolean()) f.encrypted = enc->get<bool>();
    f.backing_name = string_member(doc, "backing-filename");
    f.backing_full = string_member(doc, "full-backing-filename");
    f.backing_format = string_member(doc, "backing-filename-format");
    // examine_image follows a chain by backing_name alone, so an image that reports just the full
    // name must fill it too, or its backing file would go unnoticed.
    if (f.backing_full && !f.backing_name) f.backing_name = f.backing_full;
    auto specific = doc.find("format-specific");
    if (specific != doc.end() && specific->is_object()) {
        auto data = specific->find("data");
        if (data != specific->end() && data->is_object()) {
            f.data_file = string_member(*data, "data-file");
            // A second sign of encryption, besides the top-level flag: a non-null "encrypt" entry
            // in the format's own data. Either one is enough.
            if (auto enc = data->find("encrypt"); enc != data->end() && !enc->is_null()) f.encrypted = true;
            auto extents = data->find("extents");
            if (extents != data->end() && extents->is_array())
                for (const auto& e : *extents)
                    if (auto name = string_member(e, "filename")) f.extents.push_back(*name);
        }
    }
    return f;
}

bool is_protocol_name(std::string_view name) {
    if (name.starts_with("json:")) return true;
    // A drive letter is a path on Windows: "C:\…" or "C:/…".
    if (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
        (name[2] == '\\' || name[2] == '/'))
        return false;
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    auto slash = name.find_first_of("/\\");
    return slash == std::string_view::npos || colon < slash;
}

// None means the text is not a descriptor; an empty list means it is one that names no files. A
// line such as RW 4192256 SPARSE "disk.vmdk" yields disk.vmdk, and an extent line alone is enough
// to make the text a descriptor.
std::optional<std::vector<std::string>> vmdk_descriptor_extents(std::string_view text) {
    std::vector<std::string> out;
    bool descriptor = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = common::trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // After the last line, start goes one past the size, which ends the loop even when the
        // text has no final newline.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.starts_with("# Disk DescriptorFile") || line.starts_with("createType")) descriptor = true;
        if (!(line.starts_with("RW ") || line.starts_with("RDONLY ") || line.starts_with("NOACCESS "))) continue;
        descriptor = true;
        auto open = line.find('"');
        if (open == std::string_view::npos) continue;  // a ZERO extent names no file
        auto close = line.find('"', open + 1);
        // An unclosed quote takes the rest of the line, so the name is still checked instead of
        // being dropped.
        if (close == std::string_view::npos) close = line.size();
        out.emplace_back(line.substr(open + 1, close - open - 1));
    }
    if (!descriptor) return std::nullopt;
    return out;
}

std::optional<std::string> not_regular_reason(const fs::path& file) {
    const auto t = type_of(file);
    if (t == fs::file_type::not_found) return common::fill("{} does not exist", common::path_text(file));
    if (t != fs::file_type::regular)
        return common::fill("{} is a {}, not a regular file — only a disk image file can be a machine's disk",
                            common::path_text(file), kind_text(t));
    return std::nullopt;
}

// The order matters: type and descriptor are checked before qemu-img opens anything, at the top
// and again for each backing file, because a pipe could hold the tool and a descriptor could send
// it to other files.
common::Result<ImageReport> examine_image(const fs::path& given, bool shared) {
    std::error_code ec;
    // Relative backing names and extents are resolved against the file's folder, and a bare file
    // name would have an empty one.
    const fs::path file = fs::absolute(given, ec);
    if (ec) return common::err(common::fill("{} cannot be read: {}", common::path_text(given), ec.message()));
    if (auto why = not_regular_reason(file)) return common::err(*why);
    if (auto why = descriptor_refusal(file)) return common::err(*why);
    if (auto tool = qemu_img_program(); !tool) return std::move(tool).take_error();
    auto facts = describe(file, std::nullopt, shared);
    if (!facts) return common::err(common::fill("could not read {}: {}", common::path_text(file), facts.error()));
    const auto size = fs::file_size(file, ec);
    ImageReport report;
    {
        SourceImage top{file, facts->format, facts->virtual_size, facts->actual_size};
        // Comes before the format test so that a luks image is refused for its encryption, not as
        // an unknown format.
        if (facts->encrypted || facts->format == "luks") {
            if (auto why = link_refusal(file, *facts)) return common::err(*why);
        }
        if (!accepted_format(top.format))
            return common::err(common::fill("{} is a {} image; a machine's disk can be qcow2, raw, vmdk, vdi, vhdx or "
                                            "vpc",
                                            common::path_text(file), top.format));
        // qemu-img reports raw for content it recognises as nothing else, so a text file or
        // archive arrives here as raw too. The size rules out many of these: 1,000,000 bytes leave
        // 64 over after 1,953 sectors and are refused, while 1,048,576 are exactly 2,048 sectors.
        if (top.format == "raw" && (ec || size == 0 || size % 512 != 0))
            return common::err(common::fill("{} is not a disk image: its {} bytes are no whole number of 512-byte "
                                            "sectors",
                                            common::path_text(file), ec ? 0 : size));
        report.image = std::move(top);
    }
    if (auto why = link_refusal(file, *facts)) return common::err(*why);
    // Starts with the top image itself, so a chain that leads back to it is caught as well as one
    // that loops further down.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    if (auto id = identity(file)) seen.insert(*id);
    fs::path at = file;
    // On each turn `facts` describes the file `at`; the two advance together at the end, so that a
    // relative backing name is resolved against the image that holds it.
    while (facts->backing_name) {
        const auto name = *facts->backing_name;
        const auto where = common::path_text(at);
        // Both forms are tested, since the path used below is the full name when there is one, and
        // the short name otherwise.
        if (is_protocol_name(name) || (facts->backing_full && is_protocol_name(*facts->backing_full)))
            return common::err(common::fill("{} has the backing file \"{}\", a network or protocol address — QEMU "
                                            "would connect to it, so the image is refused",
                                            where, name));
        fs::path next = common::path_from_utf8(facts->backing_full.value_or(name));
        if (next.is_relative()) next = at.parent_path() / next;
        next = next.lexically_normal();
        if (auto t = type_of(next); t != fs::file_type::regular) {
            if (t == fs::file_type::not_found)
                return common::err(common::fill("{} has the backing file {}, which does not exist — the image cannot "
                                                "be used without it",
                                                where, common::path_text(next)));
            return common::err(common::fill("{} has the backing file {}, which is a {}, not a regular file — the "
                                            "image is refused",
                                            where, common::path_text(next), kind_text(t)));
        }
        auto id = identity(next);
        // insert reports false for a file already in the set. A file whose identity cannot be read
        // skips this test, and the chain limit below still ends the walk.
        if (id && !seen.insert(*id).second)
            return common::err(common::fill("{} has a backing loop: its backing file {} leads back to a file already "
                                            "in its chain",
                                            where, common::path_text(next)));
        // Tested before the link is added, so exactly MAX_CHAIN backing files are accepted and the
        // next one is refused.
        if (static_cast<int>(report.backing.size()) >= MAX_CHAIN)
            return common::err(common::fill("{} has a chain of more than {} backing files — the image is refused",
                                            common::path_text(file), MAX_CHAIN));
        if (auto why = descriptor_refusal(next)) return common::err(*why);
        // The format recorded in the overlay is imposed on the backing file; only when none is
        // recorded does qemu-img detect it.
        auto below = describe(next, facts->backing_format, shared);
        if (!below)
            return common::err(common::fill("could not read {} (the backing file of {}): {}", common::path_text(next),
                                            where, below.error()));
        // luks passes this test only so that link_refusal, next, can refuse it with the message
        // about encryption.
        if (!accepted_format(below->format) && below->format != "luks")
            return common::err(common::fill("{} has the backing file {}, a {} image — the image is refused", where,
                                            common::path_text(next), below->format));
        if (auto why = link_refusal(next, *below)) return common::err(*why);
        report.backing.push_back({next, below->format});
        facts = std::move(below);
        at = next;
    }
    return report;
}

// The examination waits for qemu-img, so it runs as blocking work, not in the coroutine itself.
// Two errors are possible: the outer one, that the work could not be completed, is worded here,
// while the examination's own result is returned unchanged.
tasks::Task<common::Result<ImageReport>> examine_image_later(fs::path file, bool shared) {
    auto work = [file = std::move(file), shared] { return examine_image(file, shared); };
    auto task = tasks::run_blocking(std::move(work));
    auto done = co_await std::move(task);
    if (!done) co_return common::err(common::fill("could not examine the disk image: {}", done.error()));
    co_return std::move(*done);
}

// Meant for a report that has backing files; callers test standalone() first. One file reads "the
// backing file ... that file", two or more read "the backing files ... those files".
std::string overlay_reason(const ImageReport& report) {
    std::vector<std::string> files;
    for (const auto& link : report.backing)
        files.push_back(common::fill("{} ({})", common::path_text(link.file), link.format));
    return common::fill("{} is an overlay on the backing file{} {} — QEMU would read {} as part of this disk, so it "
                        "cannot be a machine's disk as it is",
                        common::path_text(report.image.file), files.size() > 1 ? "s" : "", common::join(files, ", "),
                        files.size() > 1 ? "those files" : "that file");
}

// Builds the nested description from the deepest image upwards, since each node contains the one
// below it. For a qcow2 over a raw base, the raw node is made first and then becomes the "backing"
// of the qcow2 node. Spelling out every driver and file keeps QEMU from detecting formats or
// following the names stored in the images.
std::string chain_source(const ImageReport& report) {
    std::vector<ImageLink> links{{report.image.file, report.image.format}};
    links.insert(links.end(), report.backing.begin(), report.backing.end());
    json node = nullptr;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        json here = {{"driver", it->format}, {"file", file_node(it->file)}, {"read-only", true}};
        // For the deepest image the node is still null, and an explicit null backing tells QEMU to
        // open none, whatever the image's header says.
        if (has_backing_option(it->format)) here["backing"] = std::move(node);
        node = std::move(here);
    }
    return "json:" + node.dump();
}

// The target must already exist as an empty file, the caller's claim on the name. The data goes to
// a partial file beside it, which takes the name only when complete, so a failed or cancelled copy
// leaves no half-written disk under the target's name.
common::Result<void> convert_onto_claim(const ImageReport& report, const fs::path& target,
                                        const platform::CopyProgress& progress) {
    auto fail = [&](std::string why) {
        // Removes the claim only while it is still empty; a target that has gained content belongs
        // to someone else and is left alone.
        if (is_empty_file(target)) platform::remove_file_quietly(target);
        return common::Result<void>(common::err(std::move(why)));
    };
    auto partial = vm_profile::claim_partial_beside(target);
    if (!partial) return fail(common::fill("could not create a file beside {}: {}", common::path_text(target), partial.error()));
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::QemuImg);
    cmd.args = {"convert", "-p", "-O", "qcow2", chain_source(report), common::path_text(*partial)};
    const auto total = report.image.virtual_size;
    ConvertProgress parser;
    // Written by the output callback and read by the one that asks whether to continue; being
    // atomic, it holds even if the two run on different threads.
    std::atomic<bool> go_on = true;
    auto on_out = [&](std::string_view chunk) {
        auto pct = parser.feed(chunk);
        // Progress is given in bytes of the virtual size, not bytes written: 25 percent of an 8
        // GiB disk reports 2,147,483,648. A false answer from the caller asks for the run to be
        // stopped.
        if (pct && progress && !progress(static_cast<std::uint64_t>(*pct / 100.0 * static_cast<double>(total)), total))
            go_on = false;
    };
    auto ran = run_tool(cmd, std::nullopt, on_out, [&] { return go_on.load(); });
    // Empty means no failure so far. Each later step runs only while it is empty, so the first
    // failure is the one reported.
    std::string why;
    if (!ran) why = common::fill("could not run qemu-img: {}", ran.error());
    else if (ran->stopped) why = CANCELLED_COPY;
    else if (!ran->status.success()) why = tool_failure(*ran);
    // The output may end without a last full percentage, so completion is reported here. The
    // answer is ignored: the conversion is done and can no longer be cancelled.
    if (why.empty() && progress) (void)progress(total, total);
    // The copy takes the claim's name only while the claim is still the empty file it was.
    if (why.empty() && !is_empty_file(target)) why = common::fill("{} was changed during the copy", common::path_text(target));
    // Exchanged, not renamed over the claim: a rename onto a file makes ext4 write the whole copy
    // out before it returns.
    if (why.empty())
        if (auto moved = platform::move_onto_claim(*partial, target); !moved) why = moved.error();
    if (!why.empty()) {
        platform::remove_file_quietly(*partial);
        return fail(std::move(why));
    }
    return common::success();
}

// Compares by identity, not by path, so another name for the same file is recognised too. The
// machine called `name` is skipped, as its own files are no conflict. `other_disks` decides
// whether sharing another machine's main disk is also a reason.
std::optional<std::string> machine_file_reason(const fs::path& file, const std::string& name,
                                               const std::vector<vm_profile::VmProfile>& profiles, bool other_disks) {
    const auto where = common::path_text(file);
    const auto id = vm_profile::disk_identity(file);
    for (const auto& p : profiles) {
        if (p.name == name) continue;
        if (other_disks && vm_profile::disk_identity(p.qcow2_path) == id)
            return common::fill("{}'s disk {} is already the disk of {}", name, where, p.name);
        if (vm_profile::disk_identity(vm_profile::firmware_vars_path(p)) == id)
            return common::fill("{} is the UEFI variable store of {} — it cannot be another machine's disk", where, p.name);
        if (vm_profile::disk_identity(ram_record_path(p.qcow2_path)) == id)
            return common::fill("{} is the checkpoint RAM record of {} — it cannot be a machine's disk", where, p.name);
        if (in_tpm_state(file, id, vm_profile::tpm_state_path(p)))
            return common::fill("{} is part of the TPM state of {} — it cannot be a machine's disk", where, p.name);
    }
    // The names alone: a backup's store, or the files of a machine whose profile is gone.
    const auto leaf = common::path_text(file.filename());
    if (leaf.ends_with(".vars.qcow2"))
        return common::fill("{} is a UEFI variable store (its name ends in .vars.qcow2) — it cannot be a machine's disk",
                            where);
    if (leaf.ends_with(".checkpoint-ram.json"))
        return common::fill("{} is a checkpoint RAM record — it cannot be a machine's disk", where);
    return std::nullopt;
}

// None means nothing stands against the start. Both examinations are made in shared mode, so an
// image that is open elsewhere can still be read.
std::optional<std::string> start_refusal(const vm_profile::VmProfile& p, const std::vector<vm_profile::VmProfile>& all) {
    if (auto owned = machine_file_reason(p.qcow2_path, p.name, all, false)) return owned;
    auto disk = examine_image(p.qcow2_path, true);
    if (!disk) return disk.error();
    if (!disk->standalone()) return overlay_reason(*disk);
    // Stricter than examine_image, which also accepts formats that can be converted: by the time
    // of a start, the disk must already be qcow2.
    if (disk->image.format != "qcow2")
        return common::fill("{} is a {} image, and a machine's disk is qcow2", common::path_text(p.qcow2_path),
                            disk->image.format);
    const auto vars = vm_profile::firmware_vars_path(p);
    // A BIOS machine uses no variable store, and a UEFI machine without one yet has nothing to
    // examine, so neither is refused here.
    if (!vm_profile::is_uefi(p.firmware) || type_of(vars) == fs::file_type::not_found) return std::nullopt;
    auto store = examine_image(vars, true);
    if (!store) return store.error();
    if (!store->standalone()) return overlay_reason(*store);
    return std::nullopt;
}


}  // namespace machines
