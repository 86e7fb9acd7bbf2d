#include "machines/health.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process_table.hpp"
#include "tasks/runtime.hpp"
#include "machines/guest_stop.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace machines {
namespace {

struct Liveness {
    bool alive = false;
    QemuExit how = QemuExit::NoHandle;
    int code = 0;
};

Liveness check_alive(VmShared& vm) {
    {
        auto child = vm.child.lock();
        if (child->has_value()) {
            auto ended = (*child)->try_wait();
            if (!ended || !ended->has_value()) return {true};
            return {false, QemuExit::Exited, (**ended).code};
        }
    }
    auto pid = vm.adopted_pid.lock();
    if (!pid->has_value()) return {false, QemuExit::NoHandle};
    platform::ProcessTable table;
    // A reused id that now belongs to another program means our QEMU is gone.
    if (table.refresh_one(**pid) && is_system_qemu(*table.find(**pid))) return {true};
    return {false, QemuExit::AdoptedGone};
}

std::string base_message(QemuExit outcome, int code) {
    switch (outcome) {
        case QemuExit::Exited:
            if (code == 0) return "the guest shut itself down -- QEMU exited cleanly";
            return common::fill("QEMU exited with code {}", code);
        case QemuExit::AdoptedGone: return "stopped by something outside this app (adopted, not started here)";
        case QemuExit::NoHandle: return "its process is gone and this app has no handle on it";
    }
    return {};
}

// QEMU reports some failures only as warnings, with the line that says so coming later ("binding
// socket to localhost:6101 failed", then "failed to initialize spice server"). A warning that
// names a failure is kept as a cause; the others (features the host lacks, defaults chosen) are not.
bool warning_names_failure(std::string_view line) {
    auto lower = common::ascii_lower(line);
    for (std::string_view needle : {"fail", "error", "cannot", "can't", "could not", "unable", "denied", "refused"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

constexpr std::string_view SIGNAL_MARK = "terminating on signal ";

// "terminating on signal 15 from pid 4242 (kill)": QEMU was ended from outside, and exits 0 for it.
// The one reading of such a line, for the status and for the text alike: a trimmed line that is
// not a warning, with the signal's number after the mark. Without a number it is no line QEMU
// writes, and it is quoted like any other.
std::optional<std::string> ending_signal(std::string_view trimmed) {
    if (trimmed.find("warning:") != std::string_view::npos) return std::nullopt;
    auto at = trimmed.find(SIGNAL_MARK);
    if (at == std::string_view::npos) return std::nullopt;
    auto by = common::trim(trimmed.substr(at + SIGNAL_MARK.size()));
    if (by.empty() || by.front() < '0' || by.front() > '9') return std::nullopt;
    return std::string(by);
}

// A cause as it reads best in one line: without the "qemu-system-x86_64: " every line starts with,
// and without the source location SPICE puts before its words ("Spice: ../server/reds.cpp:2585:
// reds_init_socket: binding socket ... failed").
std::string readable(std::string_view line) {
    if (line.starts_with("qemu-system-"))
        if (auto colon = line.find(": "); colon != std::string_view::npos) line.remove_prefix(colon + 2);
    std::string out(line);
    constexpr std::string_view SPICE = "Spice: ";
    if (auto at = out.find(SPICE); at != std::string::npos) {
        auto from = at + SPICE.size();
        // file:line:function: — two colons with digits between them, then ": ".
        auto first = out.find(':', from);
        auto second = first == std::string::npos ? first : out.find(':', first + 1);
        auto end = second == std::string::npos ? second : out.find(": ", second + 1);
        bool digits = second != std::string::npos && second > first + 1 &&
                      std::all_of(out.begin() + static_cast<std::ptrdiff_t>(first + 1),
                                  out.begin() + static_cast<std::ptrdiff_t>(second),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (digits && end != std::string::npos && out.find(' ', from) > end) out.erase(from, end + 2 - from);
    }
    return out;
}

bool names_missing_hypervisor(std::string_view cause) {
    auto lower = common::ascii_lower(cause);
    for (std::string_view needle : {"no accelerator found", "winhvplatform", "failed to initialize whpx"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

void forget_process(VmShared& vm) {
    vm.started_at.set(std::nullopt);
    vm.guest_status.set(std::nullopt);
    vm.guest_ram_mb.set(std::nullopt);
    vm.adopted_pid.set(std::nullopt);
}

}  // namespace

std::string explain_qemu_exit(std::string_view log, QemuExit outcome, int exit_code) {
    auto base = base_message(outcome, exit_code);
    // One pass over the log keeping only the last three causes: a log can be hundreds of
    // megabytes, and a copy per line would cost several times that.
    std::deque<std::string_view> last;
    bool warnings = false, hypervisor = false;
    std::optional<std::string> signal;
    for (std::string_view rest = log; !rest.empty();) {
        auto lf = rest.find('\n');
        auto t = common::trim(rest.substr(0, lf));
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (t.empty()) continue;
        if (t.find("warning:") != std::string_view::npos) {
            warnings = true;
            if (!warning_names_failure(t)) continue;
        } else if (auto by = ending_signal(t)) {
            signal = std::move(by);
            continue;
        } else {
            hypervisor = hypervisor || names_missing_hypervisor(t);
        }
        last.push_back(t);
        if (last.size() > 3) last.pop_front();
    }
    if (signal && outcome == QemuExit::Exited) base = common::fill("QEMU was stopped from outside by signal {}", *signal);
    if (hypervisor)
        return common::fill("{}. Windows Hypervisor Platform is off: turn it on in Windows Features, then restart.",
                            base);
    if (!last.empty()) {
        std::string said;
        for (auto c : last) said.append(said.empty() ? "" : " | ").append(readable(c));
        return common::fill("{}. QEMU said: {}", base, said);
    }
    if (warnings) return common::fill("{}. QEMU printed only warnings, none of them a cause.", base);
    return common::fill("{}. Nothing on QEMU's stderr.", base);
}

bool guest_powered_off(std::string_view log, QemuExit outcome, int exit_code) {
    if (outcome != QemuExit::Exited || exit_code != 0) return false;
    for (std::string_view rest = log; !rest.empty();) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (ending_signal(common::trim(line))) return false;
    }
    return true;
}

std::optional<std::string> tail_qemu_stderr(const std::string& name) {
    auto text = platform::read_file(vm_profile::qemu_stderr_log_path(name));
    if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

tasks::Task<void> watch_health(std::string name) {
    auto& vm = shared_for(name);
    auto socket = vm_profile::qmp_socket_path(name);
    for (;;) {
        co_await tasks::sleep_for(std::chrono::seconds(3));
        auto status = vm.status.get();
        if (status.kind == VmStatus::Kind::Stopped || status.kind == VmStatus::Kind::Failed) co_return;
        auto live = check_alive(vm);
        if (live.alive) {
            if (socket) {
                auto guest = co_await vm_qmp::query_status(*socket);
                vm.guest_status.set(guest ? std::optional<std::string>(*guest) : std::nullopt);
                if (guest) note_guest_state(vm, *guest);
            }
            continue;
        }
        forget_process(vm);
        if (vm.status.get().kind != VmStatus::Kind::Running) co_return;
        auto log = tail_qemu_stderr(name).value_or("");
        if (guest_powered_off(log, live.how, live.code)) set_status(vm, VmStatus::stopped(GUEST_POWERED_OFF));
        else set_status(vm, VmStatus::failed(explain_qemu_exit(log, live.how, live.code)));
        co_return;
    }
}

}  // namespace machines
