/*
 * Runs qemu-img on worker threads and turns its output into disk sizes, checkpoint lists and
 * display text. Both look-ups share one path: a time-limited info run yields JSON text, which a
 * parser that does no I/O then reads, so the parsers also work on text obtained elsewhere. Other
 * qemu-img work goes through a general runner that sets no time limit. Failures travel as error
 * results carrying readable text, and the spawn functions deliver the same results through a
 * one-shot channel to callers that do not await.
 */
#include "machines/disk_tool.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "machines/tool_run.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

using nlohmann::json;

// -U (force-share) lets qemu-img read an image that a running QEMU holds locked, so a look-up also
// works while the machine is on.
std::vector<std::string> info_args(const vm_profile::VmProfile& profile) {
    return {"info", "-U", "--output=json", common::path_text(profile.qcow2_path)};
}


// A member holding a non-negative integer; floats and negative numbers count as absent.
std::optional<std::uint64_t> unsigned_member(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::int64_t date_seconds(const json& entry) {
    auto it = entry.find("date-sec");
    if (it == entry.end() || !it->is_number_integer()) return 0;
    // The JSON library counts unsigned numbers as integers too, so they are handled first: a value
    // above the signed maximum becomes 0 here instead of wrapping to a negative time. A 0 is later
    // shown as "-".
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

// A damaged entry still gives a row rather than failing the whole list: an entry that is not an
// object becomes "(unnamed)" with size 0, creation time "-" and an empty id.
Snapshot to_snapshot(const json& entry) {
    Snapshot s;
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    s.name = name != entry.end() && name->is_string() ? name->get<std::string>() : "(unnamed)";
    s.vm_state_size = unsigned_member(entry, "vm-state-size").value_or(0);
    s.created = format_epoch_utc(entry.is_object() ? date_seconds(entry) : 0);
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (id != entry.end() && id->is_string()) s.id = id->get<std::string>();
    return s;
}

// Built outside the coroutine, so nothing the blocking call owns is a co_await temporary.
std::function<void()> capture_call(platform::Command cmd,
                                   std::shared_ptr<std::optional<common::Result<platform::Output>>> slot) {
    // The lambda owns the command, while the slot is shared with the awaiting coroutine, which
    // reads the result from it once the worker is done.
    return [cmd = std::move(cmd), slot = std::move(slot)] { slot->emplace(platform::run_capture(cmd)); };
}

// The tool's standard output when it succeeded, else what it said on its error stream.
common::Outcome tool_answer(const platform::ExitStatus& status, const std::string& out, const std::string& err) {
    if (status.success()) return common::utf8_lossy(out);
    auto text = common::trimmed(common::utf8_lossy(err));
    if (text.empty()) return common::err("qemu-img failed with no error output");
    return common::err(std::move(text));
}

// Separates two failures: the tool could not be run at all, or it ran and reported an error
// through its exit status.
common::Outcome interpret(common::Result<platform::Output> run) {
    if (!run) return common::err(common::fill("could not run qemu-img: {}", run.error()));
    return tool_answer(run->status, run->out, run->err);
}


// Profile and sender are taken by value so that they live in the coroutine's frame, since the
// function that spawned it returns before the work is finished. Success and failure are both sent.
tasks::Task<void> send_disk_info(vm_profile::VmProfile profile, tasks::Sender<common::Result<DiskInfo>> tx) {
    auto task = disk_info(std::move(profile));
    tx.send(co_await std::move(task));
}

tasks::Task<void> send_snapshot_list(vm_profile::VmProfile profile,
                                       tasks::Sender<common::Result<std::vector<Snapshot>>> tx) {
    auto task = list_snapshots(std::move(profile));
    tx.send(co_await std::move(task));
}

}  // namespace

// The parser throws on malformed text; catching that here means callers only have a Result to
// check.
common::Result<json> parse_info_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return common::err(common::fill("could not parse qemu-img info output: {}", e.what()));
    }
}

common::Result<std::filesystem::path> qemu_img_program() {
    auto program = tools::path(tools::Tool::QemuImg);
    std::error_code ec;
    // With an error code passed, a failed file system check does not throw and is reported as not
    // found.
    if (!std::filesystem::exists(program, ec))
        return common::err(
            common::fill("{} not found at {}", tools::file_name(tools::Tool::QemuImg), common::path_text(program)));
    return program;
}

tasks::Task<common::Result<std::string>> run_qemu_img(std::vector<std::string> args) {
    auto program = qemu_img_program();
    if (!program) co_return std::move(program).take_error();
    platform::Command cmd;
    cmd.program = std::move(*program);
    cmd.args = std::move(args);
    cmd.in = platform::Stdio::null();
    // A conversion or copy must not outlive the program that asked for it.
    cmd.die_with_parent = true;
    auto slot = std::make_shared<std::optional<common::Result<platform::Output>>>();
    auto call = capture_call(std::move(cmd), slot);
    auto task = tasks::run_blocking_void(std::move(call));
    auto done = co_await std::move(task);
    if (!done) co_return common::err(common::fill("could not run qemu-img: {}", done.error()));
    // The slot may be dereferenced only after the check above, because it stays empty until the
    // call has run to its end.
    co_return interpret(std::move(**slot));
}

namespace {

// What qemu-img info says of the machine's disk, within the examination's time limit: a disk
// changed since it was taken on may name a pipe or an address that never answers, and a look-up
// for the window must not hold a worker for good.
tasks::Task<common::Result<std::string>> read_info(vm_profile::VmProfile profile) {
    auto program = qemu_img_program();
    if (!program) co_return std::move(program).take_error();
    platform::Command cmd;
    cmd.program = std::move(*program);
    cmd.args = info_args(profile);
    // Read once, so the limit named in the error text is the one the run was given.
    const auto limit = examine_time_limit();
    auto slot = std::make_shared<std::optional<common::Result<ToolRun>>>();
    std::function<void()> call = [cmd = std::move(cmd), limit, slot] { slot->emplace(run_tool(cmd, limit)); };
    auto task = tasks::run_blocking_void(std::move(call));
    auto done = co_await std::move(task);
    if (!done) co_return common::err(common::fill("could not run qemu-img: {}", done.error()));
    auto& ran = **slot;
    if (!ran) co_return common::err(common::fill("could not run qemu-img: {}", ran.error()));
    // Tested before the exit status, otherwise a stopped run would be reported as an ordinary
    // qemu-img failure.
    if (ran->timed_out)
        co_return common::err(common::fill(
            "qemu-img did not finish reading {} within {} s and was stopped — the image may name a pipe, a device or a "
            "network address that never answers",
            common::path_text(profile.qcow2_path), common::fixed(std::chrono::duration<double>(limit).count(), 0)));
    co_return tool_answer(ran->status, ran->out, ran->err);
}

}  // namespace

tasks::Task<common::Result<DiskInfo>> disk_info(vm_profile::VmProfile profile) {
    auto task = read_info(std::move(profile));
    auto out = co_await std::move(task);
    if (!out) co_return std::move(out).take_error();
    co_return parse_disk_info(*out);
}

// Both sizes are required. Valid JSON that is not an object, or a size given as -1 or 1.5, ends in
// the "did not report" error, never in a size of 0.
common::Result<DiskInfo> parse_disk_info(std::string_view json_text) {
    auto doc = parse_info_json(json_text);
    if (!doc) return std::move(doc).take_error();
    auto virtual_size = unsigned_member(*doc, "virtual-size");
    if (!virtual_size) return common::err("qemu-img info did not report virtual-size");
    auto actual_size = unsigned_member(*doc, "actual-size");
    if (!actual_size) return common::err("qemu-img info did not report actual-size");
    return DiskInfo{*virtual_size, *actual_size};
}

tasks::Task<common::Result<std::vector<Snapshot>>> list_snapshots(vm_profile::VmProfile profile) {
    auto task = read_info(std::move(profile));
    auto out = co_await std::move(task);
    if (!out) co_return std::move(out).take_error();
    co_return parse_snapshot_list(*out);
}

// Only malformed JSON is an error. A missing "snapshots" member means an image without checkpoints
// and gives an empty list; otherwise the tool's order is kept.
common::Result<std::vector<Snapshot>> parse_snapshot_list(std::string_view json_text) {
    auto doc = parse_info_json(json_text);
    if (!doc) return std::move(doc).take_error();
    std::vector<Snapshot> out;
    if (!doc->is_object()) return out;
    auto it = doc->find("snapshots");
    if (it == doc->end() || !it->is_array()) return out;
    for (const auto& entry : *it) out.push_back(to_snapshot(entry));
    return out;
}

tasks::Receiver<common::Result<DiskInfo>> spawn_disk_info(vm_profile::VmProfile profile) {
    auto [tx, rx] = tasks::oneshot<common::Result<DiskInfo>>();
    tasks::spawn(send_disk_info(std::move(profile), std::move(tx)));
    // The explicit move is needed because a structured binding is not moved from implicitly on
    // return.
    return std::move(rx);
}

tasks::Receiver<common::Result<std::vector<Snapshot>>> spawn_snapshot_list(vm_profile::VmProfile profile) {
    auto [tx, rx] = tasks::oneshot<common::Result<std::vector<Snapshot>>>();
    tasks::spawn(send_snapshot_list(std::move(profile), std::move(tx)));
    return std::move(rx);
}

// Example: 1700000000 is day 19675 plus 80000 s. Then z = 739143, era = 5, doe = 8658, yoe = 23,
// doy = 258 and mp = 8, giving "2023-11-14 22:13 UTC". Seconds are dropped, not rounded. Returning
// early for values below 1 keeps the divisions free of negative operands.
std::string format_epoch_utc(std::int64_t seconds) {
    if (seconds < 1) return "-";
    std::int64_t days = seconds / 86400;
    std::int64_t of_day = seconds % 86400;
    // Days to civil date (Howard Hinnant): count from 0000-03-01 so the leap day ends each year.
    std::int64_t z = days + 719468;
    // The Gregorian calendar repeats every 400 years, or 146097 days; doe is the day within that
    // cycle and yoe the year within it, with leap days taken out before dividing by 365.
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 8 is November, while 10 and 11 are January and
    // February. Those two belong to the next calendar year, hence the 1 added below.
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    auto pad = [](std::int64_t v, int width) { return common::padded(static_cast<std::uint64_t>(v), width); };
    return common::fill("{}-{}-{} {}:{} UTC", pad(year, 4), pad(month, 2), pad(day, 2), pad(of_day / 3600, 2),
                        pad(of_day % 3600 / 60, 2));
}

// Steps are of 1024 and stop at GB, so 1536 gives "1.5 KB" and 5 × 1024^4 bytes gives "5120.0 GB".
std::string format_bytes_short(std::uint64_t bytes) {
    if (bytes < 1024) return common::fill("{} B", bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024.0;
    // Starts at 1 because the line above has already divided once; the unit's index is therefore
    // one less than this count, and the limit of 3 keeps it inside the table.
    int divisions = 1;
    while (value >= 1024.0 && divisions < 3) {
        value /= 1024.0;
        ++divisions;
    }
    return common::fill("{} {}", common::fixed(value, 1), UNITS[divisions - 1]);
}

}  // namespace machines
