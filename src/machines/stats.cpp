/*
 * Feeds the usage figures of the machines and the host from one background task. Each second the
 * task has its Sampler make a pass, which appends to bounded histories, and the query functions
 * copy out of those under their locks without touching the process table. The host's history stays
 * empty until ensure_stats_task_started has run.
 */
#include "machines/stats.hpp"

#include <deque>
#include <mutex>

#include "tasks/runtime.hpp"

namespace machines {
namespace {

struct HostRam {
    Guarded<std::uint64_t> total;
    Guarded<std::deque<std::uint64_t>> history;
};

// Allocated once and never freed, so a sampler still running while the program exits cannot reach
// a destroyed object.
HostRam& host() {
    static auto* h = new HostRam;
    return *h;
}

template <class T>
void push_bounded(std::deque<T>& q, T v) {
    q.push_back(v);
    while (q.size() > HISTORY_LEN) q.pop_front();
}

std::optional<platform::Pid> process_of(VmShared& vm) {
    auto child = vm.child.lock();
    if (child->has_value()) {
        // An ended child's id may already belong to another process.
        auto ended = (*child)->try_wait();
        if (ended && ended->has_value()) return std::nullopt;
        return (*child)->id();
    }
    return vm.adopted_pid.get();
}

tasks::Task<void> sampler() {
    Sampler s;
    for (;;) {
        co_await tasks::sleep_for(std::chrono::seconds(1));
        s.pass();
    }
}

}  // namespace

void Sampler::pass() {
    auto mem = platform::host_memory();
    auto& h = host();
    h.total.set(mem.total_bytes);
    // Available memory is capped at the total so the unsigned subtraction cannot wrap: 8 GiB total
    // with 9 reported available gives 0 used.
    push_bounded(*h.history.lock(), mem.total_bytes - std::min(mem.available_bytes, mem.total_bytes));
    std::unordered_set<platform::Pid> seen;
    for (VmShared* vm : all_records()) {
        StatSample sample;
        auto pid = process_of(*vm);
        if (pid && table_.refresh_one(*pid)) {
            const auto* p = table_.find(*pid);
            // A process not read by the previous pass has no interval to measure its CPU over yet.
            sample = {p->rss_bytes, last_.contains(*pid) ? p->cpu_percent : 0.0f};
            seen.insert(*pid);
        }
        // A machine without a readable process still gets a zero sample, so its history moves on
        // with each pass.
        push_bounded(*vm->stats_history.lock(), sample);
    }
    // Replaced rather than merged: a process missed by one pass counts as new on its return, and
    // its first CPU figure is 0 again.
    last_ = std::move(seen);
}

void ensure_stats_task_started() {
    static std::once_flag once;
    std::call_once(once, [] { tasks::spawn(sampler()); });
}

VmStats stats(const std::string& name) {
    auto& vm = shared_for(name);
    VmStats out;
    {
        auto h = vm.stats_history.lock();
        if (!h->empty()) {
            out.rss_bytes = h->back().rss_bytes;
            out.cpu_percent = h->back().cpu_percent;
        }
    }
    auto started = vm.started_at.lock();
    if (started->has_value()) {
        // The wall clock can be set back past the start time; uptime then stays empty instead of
        // negative.
        auto elapsed = std::chrono::system_clock::now() - **started;
        if (elapsed >= std::chrono::system_clock::duration::zero())
            out.uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    }
    out.guest_status = vm.guest_status.get();
    return out;
}

std::vector<StatSample> history(const std::string& name) {
    auto h = shared_for(name).stats_history.lock();
    return {h->begin(), h->end()};
}

std::pair<std::uint64_t, std::uint64_t> host_ram() {
    auto& h = host();
    auto hist = h.history.lock();
    std::uint64_t used = hist->empty() ? 0 : hist->back();
    return {used, h.total.get()};
}

std::vector<std::uint64_t> host_ram_history() {
    auto hist = host().history.lock();
    return {hist->begin(), hist->end()};
}

}  // namespace machines
