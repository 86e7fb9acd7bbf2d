#include "machines/guest_stop.hpp"

#include <chrono>

#include "common/text.hpp"
#include "machines/health.hpp"

namespace machines {
namespace {

constexpr std::size_t LOG_LINES = 6;
// A stop this soon after the start is the firmware's: no operating system runs yet.
constexpr auto EARLY = std::chrono::seconds(60);

std::string hypervisor_label(std::string_view accelerator) {
    if (accelerator.starts_with("kvm")) return "KVM";
    if (accelerator.starts_with("whpx")) return "WHPX";
    return {};
}

// The lines that tell about the stop: from the last one that speaks of an error (KVM prints its
// reason and register dump after it), else the last few. KVM's "extra data[n]" words say nothing
// to a user and would crowd out the reason.
std::vector<std::string> telling_lines(std::string_view log) {
    std::vector<std::string> lines;
    for (auto line : common::split_lines(log))
        if (auto t = common::trim(line); !t.empty() && !t.starts_with("extra data[")) lines.emplace_back(t);
    std::size_t from = lines.size() > LOG_LINES ? lines.size() - LOG_LINES : 0;
    for (std::size_t i = lines.size(); i-- > 0;)
        if (common::ascii_lower(lines[i]).find("error") != std::string::npos) {
            from = i;
            break;
        }
    std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                 lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), from + LOG_LINES)));
    return out;
}

}  // namespace

bool is_stopped_guest_state(std::string_view s) {
    return s == "internal-error" || s == "guest-panicked" || s == "shutdown";
}

GuestStop explain_guest_stop(std::string_view run_state, std::string_view log, std::string_view accelerator,
                             bool early) {
    GuestStop g;
    g.log_lines = telling_lines(log);
    const auto hypervisor = hypervisor_label(accelerator);
    if (run_state == "internal-error" && !hypervisor.empty()) {
        g.accelerator_cause = true;
        if (common::ascii_lower(log).find("emulation failure") != std::string::npos)
            g.why = common::fill("The guest stopped: {} could not run its {} (emulation failure)", hypervisor,
                                 early ? "firmware" : "code");
        else g.why = common::fill("The guest stopped: {} hit an internal error running it", hypervisor);
    } else if (run_state == "internal-error") {
        g.why = "The guest stopped: QEMU's software emulation hit an internal error running it";
    } else if (run_state == "guest-panicked") {
        g.why = "The guest stopped: its operating system panicked";
    } else {
        g.why = "The guest stopped: it powered off, and QEMU holds it there";
    }
    return g;
}

void note_guest_state(VmShared& vm, const std::string& run_state) {
    if (!is_stopped_guest_state(run_state)) return;
    auto status = vm.status.get();
    if (status.kind != VmStatus::Kind::Running || status.is_guest_stopped()) return;
    auto started = vm.started_at.get();
    const bool early = !started || std::chrono::system_clock::now() - *started < EARLY;
    auto stop = explain_guest_stop(run_state, tail_qemu_stderr(vm.name).value_or(""), vm.accelerator.get(), early);
    auto why = stop.why;
    vm.guest_stop.set(std::move(stop));
    set_status(vm, VmStatus::guest_stopped(std::move(why)));
}

}  // namespace machines
