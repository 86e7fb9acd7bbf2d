/*
 * Turns what the program wants of a running QEMU into monitor commands and reads the answers. An
 * awaitable function binds its arguments into a lambda and hands it to with_conn, or to
 * with_conn_reach where the caller must also learn how far the exchange came; the lambda runs a
 * helper on the open connection. Helpers take that connection by reference, so a sequence of
 * several commands stays on one connection and in order. Errors travel back as results, and a
 * failed step normally ends its sequence, except where something must first be put back or closed.
 * A backup spans several calls: start_backup, query_job until the job has concluded, then
 * end_backup.
 */
#include "vm_qmp/operations.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "vm_qmp/with_conn.hpp"

namespace vm_qmp {
namespace {

// A live checkpoint writes or reads the whole guest memory before the monitor answers, which
// takes far longer than one ordinary read may wait on a large guest.
constexpr std::chrono::milliseconds CHECKPOINT_REPLY_LIMIT{std::chrono::minutes(10)};

// Guards g_fault, which one thread may set while another checks it.
std::mutex g_fault_mutex;
// The reason check_task_fault throws with; empty means no fault is set. It is not used up by a
// throw and stays until set_task_fault replaces or clears it.
std::optional<std::string> g_fault;

// For commands without arguments whose answer carries nothing of use: the reply's content is
// dropped and only success or the error is passed on.
common::Result<void> plain(QmpConn& c, const char* execute) {
    auto reply = c.cmd(Json{{"execute", execute}});
    if (!reply) return std::move(reply).take_error();
    return common::success();
}

// savevm, delvm: any output of the monitor is its complaint.
common::Result<void> checkpoint_command(QmpConn& c, const std::string& line) {
    // The human monitor reports a failed command as ordinary text and not as a QMP error, so a
    // successful exchange still has to have its text looked at. The long limit applies to the
    // reply alone.
    auto out = c.human_monitor(line, CHECKPOINT_REPLY_LIMIT);
    if (!out) return std::move(out).take_error();
    // The monitor's own words become the error message, moved out since the text is not needed
    // again.
    if (!out->empty()) return common::err(std::move(*out));
    return common::success();
}

// Yields QEMU's run state, such as "running" or "paused". The type of each level is checked before
// it is read, so a reply of another shape becomes an error result and not a JSON exception.
common::Result<std::string> status_of(QmpConn& c) {
    auto reply = c.cmd(Json{{"execute", "query-status"}});
    if (!reply) return std::move(reply).take_error();
    if (reply->is_object()) {
        auto ret = reply->find("return");
        if (ret != reply->end() && ret->is_object()) {
            auto status = ret->find("status");
            if (status != ret->end() && status->is_string()) return status->get<std::string>();
        }
    }
    // Indent -1 keeps the quoted reply on one line. The replace handler substitutes invalid UTF-8,
    // where the default one would throw while the error is being built.
    return common::err(common::fill("unexpected query-status reply: {}",
                                    reply->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Two commands in a fixed order: the password is set first, then its expiry. The leading "+" makes
// the time relative to now, so a lifetime of 60 is sent as "+60" and counts from the second
// command. "keep" leaves clients that are already connected in place.
common::Result<void> spice_ticket(QmpConn& c, const std::string& password, std::uint32_t lifetime_seconds) {
    Json set{{"execute", "set_password"},
             {"arguments", {{"protocol", "spice"}, {"password", password}, {"connected", "keep"}}}};
    if (auto r = c.cmd(set); !r) return std::move(r).take_error();
    Json expire{{"execute", "expire_password"},
                {"arguments", {{"protocol", "spice"}, {"time", common::fill("+{}", lifetime_seconds)}}}};
    if (auto r = c.cmd(expire); !r) return std::move(r).take_error();
    return common::success();
}

// A press and release of shift alone counts as input to the guest but types no character.
common::Result<void> tap_shift(QmpConn& c) {
    Json key{{"type", "qcode"}, {"data", "shift"}};
    Json request{{"execute", "send-key"}, {"arguments", {{"keys", Json::array({key})}}}};
    if (auto r = c.cmd(request); !r) return std::move(r).take_error();
    return common::success();
}

// The member of a reply's "return" object, or why the reply has none.
common::Result<Json> returned_member(QmpConn& c, const char* execute, const char* key) {
    // The member is returned as a copy, because the reply it sits in ends with this function. Its
    // type is left for the caller to check.
    auto reply = c.cmd(Json{{"execute", execute}});
    if (!reply) return std::move(reply).take_error();
    if (reply->is_object()) {
        auto ret = reply->find("return");
        if (ret != reply->end() && ret->is_object()) {
            auto member = ret->find(key);
            if (member != ret->end()) return *member;
        }
    }
    return common::err(common::fill("unexpected {} reply: {}", execute,
                                    reply->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The guest hears the ACPI power button only once its OS (or firmware) has set the button's
// enable bit in the PM1 enable register; QEMU drops the press otherwise. The register sits two
// bytes into the PM block, whose I/O base the ACPI device reports.
common::Result<bool> button_armed(QmpConn& c) {
    auto reply = c.cmd(Json{{"execute", "qom-get"}, {"arguments", {{"path", "/machine/acpi-device"}, {"property", "pm_io_base"}}}});
    if (!reply) return std::move(reply).take_error();
    // find may be asked only once the reply is known to be an object; otherwise end() stands for
    // "not there" and the next test turns it into the error.
    auto ret = reply->is_object() ? reply->find("return") : reply->end();
    // The upper bound keeps the port computed below within the 16-bit I/O space: the highest base
    // let through, 0xfff0, gives port 0xfff2. A negative or fractional number is refused by the
    // type test.
    if (!reply->is_object() || ret == reply->end() || !ret->is_number_unsigned() || ret->get<std::uint64_t>() > 0xfff0)
        return common::err("QEMU does not say where the guest's ACPI registers are");
    // A base of 0x600 leads to a read of port 0x602, the one in the sample output below.
    auto out = c.human_monitor(common::fill("i/w {}", ret->get<std::uint64_t>() + 2));
    if (!out) return std::move(out).take_error();
    // "portw[0x0602] = 0x0120" (QEMU 7.2 reads four bytes whatever the size asked: the low two count)
    auto at = out->find("= 0x");
    if (at == std::string::npos) return common::err(common::fill("unexpected port read: {}", *out));
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Parses hex digits by hand up to the first other character. For "0x0120" the value goes 0, 1,
    // 18, 288. The limit of 16 digits keeps it within 64 bits.
    for (std::size_t i = at + 4; i < out->size() && digits < 16; ++i, ++digits) {
        char ch = (*out)[i];
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (d < 0) break;
        value = value * 16 + static_cast<std::uint64_t>(d);
    }
    // The marker was there but no digit followed; without this test that would pass as a value of
    // 0, meaning "not armed".
    if (digits == 0) return common::err(common::fill("unexpected port read: {}", *out));
    // Bit 8 lies in the low two bytes, so whatever a four-byte read brings in above them does not
    // matter. With 0x0120 the mask leaves 0x0100, and the button is armed.
    constexpr std::uint64_t PWRBTN_EN = 1u << 8;
    return (value & PWRBTN_EN) != 0;
}

// SPICE's main channel is type 1; each connected client has exactly one.
common::Result<std::size_t> main_channels(QmpConn& c) {
    // Counting main channels and not list entries keeps one viewer from counting several times:
    // entries of types 1, 2, 3 and 1, 2 are five channels but two clients. A "channels" value that
    // is not an array counts as no client.
    auto channels = returned_member(c, "query-spice", "channels");
    if (!channels) return std::move(channels).take_error();
    std::size_t n = 0;
    if (channels->is_array())
        for (const auto& ch : *channels) {
            if (!ch.is_object()) continue;
            auto type = ch.find("channel-type");
            if (type != ch.end() && type->is_number_integer() && type->get<std::int64_t>() == 1) ++n;
        }
    return n;
}

common::Result<std::uint64_t> base_memory(QmpConn& c) {
    // The number's type is tested before it is read, since get would throw on a text or an object.
    auto bytes = returned_member(c, "query-memory-size-summary", "base-memory");
    if (!bytes) return std::move(bytes).take_error();
    if (!bytes->is_number_unsigned() && !bytes->is_number_integer())
        return common::err("unexpected query-memory-size-summary reply");
    return bytes->get<std::uint64_t>();
}

// An absent member, one that is not a text and an empty text all give the empty string; callers
// use this where those cases mean the same.
std::string text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The block device QEMU opened on that file, by its device name, else by its node name.
common::Result<std::string> device_with_file(QmpConn& c, const std::string& image) {
    // The path is compared as plain text with what QEMU reports, so image must be spelled as QEMU
    // was given it; a relative path or a link to the same file does not match.
    auto reply = c.cmd(Json{{"execute", "query-block"}});
    if (!reply) return std::move(reply).take_error();
    auto ret = reply->find("return");
    if (ret != reply->end() && ret->is_array()) {
        for (const auto& dev : *ret) {
            // Drives without a medium have no "inserted" object and are passed over, as are those
            // open on another file.
            if (!dev.is_object()) continue;
            auto inserted = dev.find("inserted");
            if (inserted == dev.end() || !inserted->is_object() || text_member(*inserted, "file") != image) continue;
            auto name = text_member(dev, "device");
            // The device name is empty for disks set up by node only; QEMU accepts the node name
            // in the same "device" argument. An entry with neither name is skipped and the search
            // goes on.
            if (name.empty()) name = text_member(*inserted, "node-name");
            if (!name.empty()) return name;
        }
    }
    return common::err(common::fill("QEMU has no disk open at {}", image));
}

// The device is looked up on the same connection just before the delete, so the caller needs to
// know only the image path. QEMU replies once the deletion is done, hence the checkpoint limit and
// not the ordinary one.
common::Result<void> delete_exactly(QmpConn& c, const std::string& image, const std::string& id,
                                    const std::string& name) {
    auto device = device_with_file(c, image);
    if (!device) return std::move(device).take_error();
    Json request{{"execute", "blockdev-snapshot-delete-internal-sync"},
                 {"arguments", {{"device", *device}, {"id", id}, {"name", name}}}};
    auto reply = c.cmd(request, CHECKPOINT_REPLY_LIMIT);
    if (!reply) return std::move(reply).take_error();
    return common::success();
}

// Builds the "file" layer below the qcow2 driver: the plain file, or that file wrapped in blkdebug
// when a test asks for write errors. "once" being false makes the error recur on later writes too.
Json target_file(const BackupJob& job) {
    Json file{{"driver", "file"}, {"filename", common::path_text(job.target)}};
    if (!job.target_write_errno) return file;
    // QEMU's own fault injection: every write to the file fails as a full disk would.
    Json rule{{"event", "write_aio"}, {"errno", *job.target_write_errno}, {"once", false}};
    return Json{{"driver", "blkdebug"}, {"inject-error", Json::array({rule})}, {"image", file}};
}

// Finds the source disk first, so that a wrong image path fails before anything is opened. After
// that the order is: open the target as a named node, then start the job that writes to it.
common::Result<void> start_job(QmpConn& c, const BackupJob& job) {
    auto device = device_with_file(c, common::path_text(job.image));
    if (!device) return std::move(device).take_error();
    // Closing the target writes out its metadata but skips the final flush to the disk, which
    // would hold QEMU's main loop (and with it the guest's disk) until the whole copy is on the
    // platters; an offline copy does not wait for that either.
    Json add{{"execute", "blockdev-add"},
             {"arguments",
              {{"driver", "qcow2"}, {"node-name", job.node}, {"file", target_file(job)}, {"cache", {{"no-flush", true}}}}}};
    if (auto r = c.cmd(add); !r) return std::move(r).take_error();
    // Kept after it ends (auto-dismiss off), so its outcome can be read by polling.
    Json args{{"job-id", job.job_id},   {"device", *device},          {"target", job.node},
              {"sync", "full"},         {"auto-dismiss", false},      {"on-source-error", "report"},
              {"on-target-error", "report"}};
    // A speed of 0 leaves the argument out, which to QEMU means no limit.
    if (job.speed > 0) args["speed"] = job.speed;
    // The copy moves inside the kernel (copy_file_range) where it can, which halves its time here.
    // A guest write into a stretch still being copied waits for that piece of the copy: in pieces
    // of at most 4 MiB, eight at a time, such a write waits a few milliseconds where QEMU's
    // unbounded pieces (64 at a time) held it for up to 200 ms, and the copy is as fast. A QEMU
    // that does not know the tuning options is asked again without them.
    Json tuned = args;
    // The options go into a copy, so that args stays as it was for the second attempt. 4 << 20 is
    // 4194304 bytes.
    tuned["x-perf"] = Json{{"use-copy-range", true}, {"max-workers", 8}, {"max-chunk", 4 << 20}};
    auto started = c.cmd(Json{{"execute", "blockdev-backup"}, {"arguments", tuned}});
    // The retry follows a failure of whatever kind, not just an unknown option. If both attempts
    // fail, the caller gets the error of this second one, which does not speak of the tuning.
    if (!started) started = c.cmd(Json{{"execute", "blockdev-backup"}, {"arguments", args}});
    // The target node was opened above and has no job now, so it is closed here. The outcome of
    // closing is dropped to let the caller see why the job did not start.
    if (!started) {
        (void)c.cmd(Json{{"execute", "blockdev-del"}, {"arguments", {{"node-name", job.node}}}});
        return std::move(started).take_error();
    }
    return common::success();
}

// An absent, negative or non-integer member counts as 0, so a job that reports no progress yet
// still gives a usable JobInfo.
std::uint64_t count_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Returns the whole array, which may be empty; its entries are unchecked, so callers test each for
// being an object.
common::Result<Json> all_jobs(QmpConn& c) {
    auto reply = c.cmd(Json{{"execute", "query-jobs"}});
    if (!reply) return std::move(reply).take_error();
    auto ret = reply->find("return");
    if (ret == reply->end() || !ret->is_array())
        return common::err(common::fill("unexpected query-jobs reply: {}",
                                        reply->dump(-1, ' ', false, Json::error_handler_t::replace)));
    return *ret;
}

// Three outcomes are kept apart: an error when QEMU could not be asked, an empty optional when it
// answered and has no such job, and otherwise the job.
common::Result<std::optional<JobInfo>> job_of(QmpConn& c, const std::string& id) {
    auto ret = all_jobs(c);
    if (!ret) return std::move(ret).take_error();
    for (const auto& j : *ret) {
        if (!j.is_object() || text_member(j, "id") != id) continue;
        JobInfo info{text_member(j, "status"), count_member(j, "current-progress"), count_member(j, "total-progress"),
                     std::nullopt};
        // Without an "error" text the field stays empty, which is how a concluded job that
        // succeeded differs from one that failed.
        if (auto e = j.find("error"); e != j.end() && e->is_string()) info.error = e->get<std::string>();
        return std::optional<JobInfo>(std::move(info));
    }
    // A success holding nothing, not an error: end_job relies on this to skip the dismissal.
    return std::optional<JobInfo>();
}

// Asks first whether the job is still listed, since dismissing an unknown id is an error in QEMU.
// If closing the node failed after a dismissal, a repeated call therefore goes straight on to
// closing it. A failed dismissal returns early and leaves the node open.
common::Result<void> end_job(QmpConn& c, const std::string& id, const std::string& node) {
    auto job = job_of(c, id);
    if (!job) return std::move(job).take_error();
    if (*job) {
        if (auto r = c.cmd(Json{{"execute", "job-dismiss"}, {"arguments", {{"id", id}}}}); !r)
            return std::move(r).take_error();
    }
    Json del{{"execute", "blockdev-del"}, {"arguments", {{"node-name", node}}}};
    if (auto r = c.cmd(del); !r) return std::move(r).take_error();
    return common::success();
}

}  // namespace

namespace testing {
// An empty optional switches the fault off again.
void set_task_fault(std::optional<std::string> reason) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(reason);
}
}  // namespace testing

namespace detail {
// Reports by exception, unlike the operations here, which return results. The lock is held while
// the exception copies the text, so a concurrent set_task_fault cannot change it midway, and
// unwinding releases it.
void check_task_fault() {
    std::lock_guard lock(g_fault_mutex);
    if (g_fault) throw std::runtime_error(*g_fault);
}
}  // namespace detail

// The callback does nothing, so the answer rests on connecting, greeting and negotiation alone. A
// busy monitor and an absent one both give false; probe tells them apart.
tasks::Task<bool> is_reachable(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn&) { return common::success(); });
    auto r = co_await std::move(call);
    co_return r.ok();
}

tasks::Task<common::Result<std::string>> query_status(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return status_of(c); });
    co_return co_await std::move(call);
}

// Success means that QEMU took the request, not that the guest acted on it: shutting down is up to
// the guest.
tasks::Task<common::Result<void>> system_powerdown(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return plain(c, "system_powerdown"); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> quit(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return plain(c, "quit"); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> set_spice_ticket(Path socket, std::string password,
                                                     std::uint32_t lifetime_seconds) {
    // The lambda owns the password and the lifetime, so it does not depend on this coroutine's
    // parameters.
    auto call = with_conn(std::move(socket), [password = std::move(password), lifetime_seconds](QmpConn& c) {
        return spice_ticket(c, password, lifetime_seconds);
    });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> wake_display(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return tap_shift(c); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<std::size_t>> spice_clients(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return main_channels(c); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<bool>> power_button_armed(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return button_armed(c); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> resume(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return plain(c, "cont"); });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<std::uint64_t>> guest_memory(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) { return base_memory(c); });
    co_return co_await std::move(call);
}

// The command line is put together before with_conn is called, and the lambda carries the finished
// text.
tasks::Task<common::Result<void>> savevm(Path socket, std::string name) {
    auto call = with_conn(std::move(socket), [line = common::fill("savevm {}", name)](QmpConn& c) {
        return checkpoint_command(c, line);
    });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<std::string>> loadvm(Path socket, std::string name) {
    // The return type is spelled out because the branches return different types, which a lambda
    // could not deduce. Output counts as failure here as in checkpoint_command, but success
    // carries a message with the name, so the name is captured and not the finished line.
    auto call = with_conn(std::move(socket), [name = std::move(name)](QmpConn& c) -> common::Result<std::string> {
        auto out = c.human_monitor(common::fill("loadvm {}", name), CHECKPOINT_REPLY_LIMIT);
        if (!out) return out;
        if (!out->empty()) return common::err(std::move(*out));
        return common::fill("Reverted to checkpoint '{}'", name);
    });
    co_return co_await std::move(call);
}

namespace {

// "port[0x01cf] = 0x0041", as the human monitor's "i" command prints a port.
common::Result<unsigned> port_in(QmpConn& c, const char* size, unsigned port) {
    // Size "h" reads 16 bits and "b" one byte.
    auto out = c.human_monitor(common::fill("i /{} {}", size, port));
    if (!out) return std::move(out).take_error();
    // The port number is printed in hex too, so the search runs from the end: in "port[0x01cf] =
    // 0x0041" the last "0x" starts the value, which parses to 65.
    const auto at = out->rfind("0x");
    if (at == std::string::npos) return common::err(common::fill("unexpected port read: {}", *out));
    unsigned value = 0;
    for (char ch : std::string_view(*out).substr(at + 2)) {
        const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) break;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

// A successful write prints nothing, so output of any kind is returned as the error.
common::Result<void> port_out(QmpConn& c, const char* size, unsigned port, unsigned value) {
    auto out = c.human_monitor(common::fill("o /{} {} {}", size, port, value));
    if (!out) return std::move(out).take_error();
    if (!out->empty()) return common::err(std::move(*out));
    return common::success();
}

// Both register sets work in pairs: the number of a register is written to the index port, then
// the data port reads or writes that register. Selecting another register moves the data port with
// it, so each access below depends on the last index written.
constexpr unsigned VBE_INDEX = 0x1ce, VBE_DATA = 0x1cf, VBE_XRES = 1, VBE_ENABLE = 4;
// The VGA sequencer is reached by single bytes, the VBE registers above by 16-bit words.
constexpr unsigned SEQ_INDEX = 0x3c4, SEQ_DATA = 0x3c5, SEQ_CLOCKING = 1;
// Long enough for QEMU's display refresh (every 30 ms) to see the narrower mode.
constexpr auto SURFACE_HOLD = std::chrono::milliseconds(300);

// The guest is paused: the registers it left selected are put back with the values.
common::Result<void> change_surface(QmpConn& c) {
    // Saved before the first select overwrites it, because the guest may have been stopped between
    // its own index write and data access.
    auto vbe_index = port_in(c, "h", VBE_INDEX);
    if (!vbe_index) return std::move(vbe_index).take_error();
    if (auto r = port_out(c, "h", VBE_INDEX, VBE_ENABLE); !r) return r;
    auto enabled = port_in(c, "h", VBE_DATA);
    if (!enabled) return std::move(enabled).take_error();
    common::Result<void> done = common::success();
    // Bit 0 of the enable register tells whether VBE drives the screen and thereby which register
    // can change the surface's size.
    if (*enabled & 1) {
        (void)port_out(c, "h", VBE_INDEX, VBE_XRES);
        auto width = port_in(c, "h", VBE_DATA);
        // Eight pixels are one character cell. The test keeps the unsigned subtraction from
        // reaching zero or wrapping; a narrower screen is left alone and counts as success.
        if (width && *width > 8) {
            // A width of 1024 becomes 1016 for the length of the hold, then 1024 again.
            done = port_out(c, "h", VBE_DATA, *width - 8);
            std::this_thread::sleep_for(SURFACE_HOLD);
            (void)port_out(c, "h", VBE_INDEX, VBE_XRES);
            // Runs even if the narrowing failed, so the guest gets its own width back in either
            // case. An error here replaces the earlier one, as it concerns the mode the guest is
            // left with.
            if (auto back = port_out(c, "h", VBE_DATA, *width); !back) done = back;
        } else if (!width) {
            done = std::move(width).take_error();
        }
    } else {
        auto seq_index = port_in(c, "b", SEQ_INDEX);
        if (!seq_index) return std::move(seq_index).take_error();
        (void)port_out(c, "b", SEQ_INDEX, SEQ_CLOCKING);
        auto clocking = port_in(c, "b", SEQ_DATA);
        if (clocking) {
            // Bit 0 chooses between 8 and 9 dots per character. Flipping it works from either
            // state: 0x00 becomes 0x01, and 0x01 becomes 0x00. The other bits keep their values.
            done = port_out(c, "b", SEQ_DATA, *clocking ^ 1u);
            std::this_thread::sleep_for(SURFACE_HOLD);
            // Writes back the byte as read, not a second flip, so the result does not depend on
            // whether the first write took effect.
            if (auto back = port_out(c, "b", SEQ_DATA, *clocking); !back) done = back;
        } else {
            done = std::move(clocking).take_error();
        }
        (void)port_out(c, "b", SEQ_INDEX, *seq_index);
    }
    (void)port_out(c, "h", VBE_INDEX, *vbe_index);
    return done;
}

}  // namespace

// State check, stop, change and resume share one connection. If the stop fails, no register has
// been touched and its error is returned.
tasks::Task<common::Result<void>> redraw_display(Path socket) {
    auto call = with_conn(std::move(socket), [](QmpConn& c) -> common::Result<void> {
        auto status = status_of(c);
        if (!status) return std::move(status).take_error();
        // Resuming a guest that was paused on purpose would be wrong, so anything but "running"
        // ends here as a success.
        if (*status != "running") return common::success();
        if (auto paused = plain(c, "stop"); !paused) return paused;
        // The result is held back until the guest has been resumed; returning it at once on
        // failure would leave the guest stopped. A failed resume outranks it.
        auto changed = change_surface(c);
        // The guest runs on whatever became of the change.
        if (auto resumed = plain(c, "cont"); !resumed) return resumed;
        return changed;
    });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> delvm(Path socket, std::string name) {
    auto call = with_conn(std::move(socket), [line = common::fill("delvm {}", name)](QmpConn& c) {
        return checkpoint_command(c, line);
    });
    co_return co_await std::move(call);
}

// The result is dropped and only the reach is returned, so a failed connection is an answer here
// and not an error.
tasks::Task<Reach> probe(Path socket) {
    auto call = with_conn_reach(std::move(socket), [](QmpConn&) { return common::success(); });
    auto r = co_await std::move(call);
    co_return r.reach;
}

// Sends the same command as system_powerdown, but keeps the reach beside the result, so that a
// silent monitor can be told from one that is gone.
tasks::Task<Sent> send_powerdown(Path socket) {
    auto call = with_conn_reach(std::move(socket), [](QmpConn& c) { return plain(c, "system_powerdown"); });
    auto r = co_await std::move(call);
    co_return Sent{std::move(r.result), r.reach};
}

tasks::Task<Sent> send_quit(Path socket) {
    auto call = with_conn_reach(std::move(socket), [](QmpConn& c) { return plain(c, "quit"); });
    auto r = co_await std::move(call);
    co_return Sent{std::move(r.result), r.reach};
}

tasks::Task<common::Result<void>> delete_snapshot_exactly(Path socket, Path image, std::string id,
                                                            std::string name) {
    auto call = with_conn(std::move(socket), [image = common::path_text(image), id = std::move(id),
                                              name = std::move(name)](QmpConn& c) {
        return delete_exactly(c, image, id, name);
    });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<void>> start_backup(Path socket, BackupJob job) {
    auto call = with_conn(std::move(socket), [job = std::move(job)](QmpConn& c) { return start_job(c, job); });
    co_return co_await std::move(call);
}

// The reach matters when the result is an error: Busy suggests asking again later, while
// Unreachable means that no monitor is there to report on the job.
tasks::Task<JobQuery> query_job(Path socket, std::string job_id) {
    auto call = with_conn_reach(std::move(socket), [id = std::move(job_id)](QmpConn& c) { return job_of(c, id); });
    auto r = co_await std::move(call);
    co_return JobQuery{std::move(r.result), r.reach};
}

// QEMU answers once the job is marked for cancelling, which may be before it has ended. The job
// then stays listed, as auto-dismiss is off, until end_backup removes it.
tasks::Task<common::Result<void>> cancel_job(Path socket, std::string job_id) {
    auto call = with_conn(std::move(socket), [id = std::move(job_id)](QmpConn& c) -> common::Result<void> {
        if (auto r = c.cmd(Json{{"execute", "job-cancel"}, {"arguments", {{"id", id}}}}); !r)
            return std::move(r).take_error();
        return common::success();
    });
    co_return co_await std::move(call);
}

tasks::Task<common::Result<std::vector<std::string>>> job_ids(Path socket, std::string prefix) {
    auto call = with_conn(std::move(socket), [prefix = std::move(prefix)](
                                                 QmpConn& c) -> common::Result<std::vector<std::string>> {
        auto ret = all_jobs(c);
        if (!ret) return std::move(ret).take_error();
        std::vector<std::string> ids;
        // An empty prefix matches every job object. An entry without an id reads as an empty text,
        // which no other prefix matches.
        for (const auto& j : *ret)
            if (j.is_object() && text_member(j, "id").starts_with(prefix)) ids.push_back(text_member(j, "id"));
        return ids;
    });
    co_return co_await std::move(call);
}

// Meant for a job that has concluded: QEMU refuses to dismiss one still running, and that error
// comes back with the target left open.
tasks::Task<common::Result<void>> end_backup(Path socket, std::string job_id, std::string node) {
    auto call = with_conn(std::move(socket), [id = std::move(job_id), node = std::move(node)](QmpConn& c) {
        return end_job(c, id, node);
    });
    co_return co_await std::move(call);
}

}  // namespace vm_qmp
