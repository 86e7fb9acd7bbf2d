/*
 * Turns what is known of a remote host and its domains into the status, button flags and texts the
 * window shows. Each function works from its arguments and keeps no state between calls. In
 * remote_rail the connection is judged before the domain, and its note for an unreachable host is
 * built from host_status_text, which takes its time from clock_text.
 */
#include "app/remote_present.hpp"

#include <ctime>

#include "app/present.hpp"
#include "common/text.hpp"

namespace app {

machines::VmStatus remote_status(const remote::DomainInfo& d) {
    using S = remote::DomainState;
    switch (d.state) {
        // A blocked, paused or suspended domain has not ended, so it counts as running here.
        case S::Running:
        case S::Blocked:
        case S::Paused:
        case S::Suspended: return machines::VmStatus::running();
        case S::ShuttingDown: return machines::VmStatus::shutting_down();
        case S::Crashed: return machines::VmStatus::failed(remote::state_text(d.state, d.reason));
        case S::ShutOff:
        case S::NoState: break;
    }
    return machines::VmStatus::stopped();
}

std::string clock_text(std::chrono::system_clock::time_point t) {
    const std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order; both fill the caller's own struct.
    localtime_s(&local, &c);
#else
    localtime_r(&c, &local);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string host_status_text(const remote::HostView& v) {
    switch (v.status) {
        case remote::HostView::Status::Connected: return "";
        case remote::HostView::Status::Connecting: return "connecting…";
        case remote::HostView::Status::Unreachable:
            // With no recorded moment the text reads "not reachable since now, retrying".
            return common::fill("not reachable since {}, retrying",
                                v.unreachable_since ? clock_text(*v.unreachable_since) : std::string("now"));
    }
    return "";
}

RemoteRail remote_rail(const remote::HostView& v, const remote::RemoteMachine* m) {
    RemoteRail r;
    if (v.status != remote::HostView::Status::Connected) {
        r.note = v.status == remote::HostView::Status::Connecting ? std::string("Connecting to the host…")
                                                                   : host_status_text(v) + ": " + v.error;
        return r;
    }
    // Connected but without a machine: every button stays off and the note stays empty.
    if (!m) return r;
    using S = remote::DomainState;
    const auto s = m->info.state;
    const bool on = s == S::Running || s == S::Blocked || s == S::Paused || s == S::ShuttingDown;
    // A domain that is shutting down gets force_off alone, so a guest that hangs on its way down
    // can still be ended.
    r.start = s == S::ShutOff || s == S::Crashed || s == S::NoState;
    r.shut_down = s == S::Running || s == S::Blocked;
    r.force_off = on;
    r.viewer = s == S::Running || s == S::Blocked || s == S::Paused;
    r.checkpoint = s == S::Running || s == S::ShutOff;
    return r;
}

std::string remote_uptime(const remote::RemoteMachine& m, std::chrono::steady_clock::time_point now) {
    if (!m.seen_running_since) return "—";
    auto text = format_uptime(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *m.seen_running_since));
    // Without a seen start, the time since the first sighting is only a lower bound.
    return m.seen_start ? text : "at least " + text;
}

std::string remote_memory(const remote::DomainInfo& d) {
    if (d.memory_kib == 0) return "—";
    // Whole MiB, rounded down: 2097152 KiB shows as 2048 MiB, 1500 KiB as 1 MiB.
    auto text = common::fill("{} MiB", d.memory_kib / 1024);
    if (d.rss_kib) text += common::fill(" (QEMU holds {} MiB)", d.rss_kib / 1024);
    return text;
}

std::string remote_disk(const remote::DomainInfo& d) {
    if (!d.has_disk) return "no disk";
    return common::fill("{} ({} allocated)", format_gib(d.disk_capacity), format_gib(d.disk_allocation));
}

}  // namespace app
