/*
 * Finds QEMU processes by executable, decides from their command lines which ones run a given
 * disk, and kills those. Option lists are split by QEMU's own comma rules, so a path containing
 * commas still matches. After a kill, the disk is polled until it can be opened exclusively, since
 * a process may hold its image a little longer.
 */
#include "vandry/stale_qemu.hpp"

#include <algorithm>

#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "tools/tools.hpp"

namespace vandry {
namespace {

// One value of an option list, up to the next lone comma; ",," stands for a comma.
std::string_view read_value(std::string_view& s, std::string& out) {
    out.clear();
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        if (s[i] != ',') {
            out.push_back(s[i]);
        } else if (i + 1 < s.size() && s[i + 1] == ',') {
            out.push_back(',');
            ++i;
        } else {
            break;
        }
    }
    // Drops the value and the comma that ended it; the limit matters at the end of the list, where
    // there is no comma and i + 1 would be past the end. "a,,b,if=virtio" gives "a,b" and leaves
    // "if=virtio".
    s.remove_prefix(std::min(s.size(), i + 1));
    return out;
}

// Compares text only: "/d/./x" equals "/d/x", but a symbolic link does not equal its target.
bool same_path(std::string_view a, const std::filesystem::path& disk) {
    if (a.empty()) return false;
    return std::filesystem::path(a).lexically_normal() == disk.lexically_normal();
}

bool is_drive_option(std::string_view arg) { return arg == "-drive" || arg == "--drive"; }

}  // namespace

std::optional<std::string> option_value(std::string_view options, std::string_view key) {
    std::optional<std::string> found;
    std::string value;
    while (!options.empty()) {
        // QEMU reads a name up to "=" or ","; a name without "=" is a flag and carries no value.
        auto end = options.find_first_of("=,");
        if (end == std::string_view::npos || options[end] == ',') {
            // For "readonly,file=a" the comma is at 8, so 9 characters go and "file=a" remains.
            options.remove_prefix(end == std::string_view::npos ? options.size() : end + 1);
            continue;
        }
        auto name = options.substr(0, end);
        options.remove_prefix(end + 1);
        // Read even when the name is not the wanted one, to get past the value; text inside it is
        // thus not mistaken for a key.
        read_value(options, value);
        if (name == key) found = value;
    }
    return found;
}

bool runs_disk(const std::vector<std::string>& args, const std::filesystem::path& disk) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (same_path(args[i], disk)) return true;
        if (is_drive_option(args[i]) && i + 1 < args.size()) {
            auto file = option_value(args[i + 1], "file");
            if (file && same_path(*file, disk)) return true;
        }
    }
    return false;
}

bool is_system_qemu(const platform::ProcessInfo& p) {
    // A process whose executable is unknown does not count, so it is not killed.
    return p.exe && *p.exe == tools::fixed_path(tools::Tool::QemuSystem);
}

std::vector<platform::ProcessInfo> system_qemus() {
    return platform::processes_of(tools::fixed_path(tools::Tool::QemuSystem));
}

// The pointers refer into `qemus`, which must outlive the result and stay unchanged.
std::vector<const platform::ProcessInfo*> qemus_on_disk(const std::vector<platform::ProcessInfo>& qemus,
                                                        const std::filesystem::path& disk) {
    std::vector<const platform::ProcessInfo*> out;
    for (const auto& q : qemus)
        if (is_system_qemu(q) && runs_disk(q.args, disk)) out.push_back(&q);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    return out;
}

runtime::Task<std::size_t> kill_stale_orphan(std::filesystem::path disk) {
    auto qemus = system_qemus();
    auto on_disk = qemus_on_disk(qemus, disk);
    for (auto* q : on_disk) (void)platform::kill_process(q->pid);
    if (!on_disk.empty()) (void)co_await wait_for_disk_release(disk);
    // Counts the processes found on the disk, whatever the kills and the wait reported.
    co_return on_disk.size();
}

runtime::Task<bool> wait_for_disk_release(std::filesystem::path disk, int attempts, std::chrono::milliseconds pause) {
    // The defaults give 40 tries 250 ms apart, about 10 seconds. With no attempts the answer is
    // false without a look at the disk.
    for (int i = 0; i < attempts; ++i) {
        if (platform::can_open_exclusively(disk)) co_return true;
        co_await runtime::sleep_for(pause);
    }
    co_return false;
}

}  // namespace vandry
