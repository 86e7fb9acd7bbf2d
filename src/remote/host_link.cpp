/*
 * Keeps one host's state fresh on a poll thread and runs posted work in order on an action thread.
 * The poll thread connects, runs statistics rounds until one fails, publishes why, waits and
 * connects again. A round changes a copy of the current view and swaps it in, so a reader's view
 * stays as it was for as long as it is held. The action thread borrows the connection the poll
 * thread stored, or gives the task the reason there is none. One mutex guards the view, the queue,
 * the flags and both connection pointers, and the blocking calls to the host run outside it.
 */
#include "remote/host_link.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"

namespace remote {
namespace {
// Samples kept per machine; at the default period of 2.5 seconds, 60 of them span about two and a
// half minutes.
constexpr std::size_t HISTORY = 60;
}

// The pointer aims into this view's own vector, so it is good only while the caller holds the
// view. Null means no such name.
const RemoteMachine* HostView::find(const std::string& name) const {
    for (const auto& m : machines)
        if (m.info.name == name) return &m;
    return nullptr;
}

// One failure waits 1 s, then 2, 4, 8 and 16; the sixth doubles to 32 and is cut to 30. The loop
// stops once the limit is passed, so a large count cannot overflow the value.
std::chrono::milliseconds reconnect_delay(unsigned failures) {
    std::chrono::milliseconds d{1000};
    for (unsigned i = 1; i < failures && d < std::chrono::seconds(30); ++i) d *= 2;
    return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(30));
}

HostLink::HostLink(HostEntry e, std::filesystem::path known_hosts, std::chrono::milliseconds period)
    : entry_(std::move(e)), known_hosts_(std::move(known_hosts)), period_(period),
      view_(std::make_shared<HostView>()) {
    // The threads start in the body, when the mutex, the view and the queue they use already
    // exist.
    poller_ = std::thread([this] { poll_loop(); });
    actor_ = std::thread([this] { action_loop(); });
}

HostLink::~HostLink() {
    {
        // The flag changes under the lock, so a thread between testing it and falling asleep
        // cannot miss the wake-up.
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    queue_wake_.notify_all();
    // Ending the master first breaks any libvirt call still waiting on the host.
    std::shared_ptr<Master> master;
    {
        // The pointer is copied out so that stop() runs without the lock, which both threads need
        // in order to finish.
        std::lock_guard lock(m_);
        master = master_;
    }
    if (master) master->stop();
    poller_.join();
    actor_.join();
}

std::shared_ptr<const HostView> HostLink::view() const {
    std::lock_guard lock(m_);
    return view_;
}

// `change` runs with m_ held, so it must not call view(), refresh() or post(), which take the same
// lock.
void HostLink::publish(const std::function<void(HostView&)>& change) {
    std::lock_guard lock(m_);
    auto next = std::make_shared<HostView>(*view_);
    change(*next);
    view_ = std::move(next);
}

void HostLink::refresh() {
    {
        std::lock_guard lock(m_);
        // The request is remembered: one made during a round ends the wait after it at once, and
        // another round follows.
        refresh_asked_ = true;
    }
    wake_.notify_all();
}

void HostLink::post(Task t) {
    {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(t));
    }
    queue_wake_.notify_all();
}

// The job is listed, and its id returned, before its turn in the queue comes. Without a connection
// it finishes with the reason instead of waiting for one.
std::uint64_t HostLink::run_job(jobs::JobKind kind, std::string target, std::string description, Work work,
                                jobs::ControlPtr control, bool alone) {
    const auto id = jobs::push(kind, std::move(target), std::move(description), std::move(control));
    post([this, id, alone, work = std::move(work)](std::shared_ptr<Libvirt> lv, std::shared_ptr<Master> m,
                                                   const std::string& why) {
        if (!lv || !m) {
            jobs::finish(id, common::err(why));
            return;
        }
        if (alone) {
            // It holds the connection it started on; a reconnect meanwhile makes new ones, and a
            // closing program ends the master under it, which fails its calls at once.
            std::thread([id, work, lv, m] {
                keep_broken_pipes_from_ending_the_program();
                jobs::finish(id, work(*lv, *m));
            }).detach();
            // An `alone` job asks for no refresh; what it changed shows with a later regular
            // round.
            return;
        }
        jobs::finish(id, work(*lv, *m));
        refresh();
    });
    return id;
}

void HostLink::action_loop() {
    keep_broken_pipes_from_ending_the_program();
    for (;;) {
        Task t;
        std::shared_ptr<Libvirt> lv;
        std::shared_ptr<Master> master;
        std::string why;
        {
            std::unique_lock lock(m_);
            queue_wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                // What was asked for and never done still gets its answer.
                for (auto& left : queue_) left(nullptr, nullptr, "The program is closing");
                queue_.clear();
                return;
            }
            // The task leaves the queue here but runs after the lock is released, so others can
            // post and read the view while it blocks. Its shared pointers keep the connection
            // alive even if the poll thread lets go of it meanwhile.
            t = std::move(queue_.front());
            queue_.pop_front();
            lv = libvirt_;
            master = master_;
            why = view_->status == HostView::Status::Unreachable
                      ? common::fill("{} is not reachable: {}", entry_.label(), view_->error)
                      : common::fill("{} is not connected yet", entry_.label());
        }
        t(std::move(lv), std::move(master), why);
    }
}

common::Result<void> HostLink::round(Libvirt& lv) {
    const auto started = std::chrono::steady_clock::now();
    auto stats = lv.all_stats();
    const auto took = std::chrono::steady_clock::now() - started;
    // A failed round leaves before publishing, so the last known machines stay in the view.
    if (!stats) return std::move(stats).take_error();
    // A zero time point marks the first round of a connection; the interval of 0 then keeps CPU
    // shares from being worked out.
    const double wall_ns =
        prev_round_at_ == std::chrono::steady_clock::time_point{}
            ? 0.0
            : static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(started - prev_round_at_).count());
    prev_round_at_ = started;
    publish([&](HostView& v) {
        // These pointers aim into v.machines, which must stay untouched until the new list
        // replaces it below.
        std::map<std::string, const RemoteMachine*> before;
        for (const auto& m : v.machines) before[m.info.name] = &m;
        std::vector<RemoteMachine> now;
        const bool first_round = v.rounds == 0;
        for (auto& d : *stats) {
            RemoteMachine m;
            auto old = before.find(d.name);
            if (old != before.end()) {
                m = *old->second;
                // A CPU time lower than before means the counter began again, as after a restart,
                // so that round has no share.
                if (wall_ns > 0 && d.state == DomainState::Running && old->second->info.cpu_time_ns <= d.cpu_time_ns &&
                    d.vcpus > 0) {
                    const double used = static_cast<double>(d.cpu_time_ns - old->second->info.cpu_time_ns);
                    // With 2 processors, 2.5 s of CPU time used in a 2.5 s interval gives 100 *
                    // 2.5 / (2.5 * 2), or 50 percent.
                    m.cpu_percent = static_cast<float>(std::clamp(100.0 * used / (wall_ns * d.vcpus), 0.0, 100.0));
                } else {
                    m.cpu_percent.reset();
                }
            }
            const bool running = d.state == DomainState::Running || d.state == DomainState::Paused ||
                                 d.state == DomainState::Blocked;
            if (running && !m.seen_running_since) {
                m.seen_running_since = started;
                // A machine already running in the very first round started at an unknown earlier
                // time.
                m.seen_start = !first_round;
            }
            if (!running) {
                m.seen_running_since.reset();
                m.seen_start = false;
            }
            // An unknown share is stored as 0, so both histories gain one sample a round and stay
            // in step.
            m.cpu_history.push_back(m.cpu_percent.value_or(0.0f));
            if (m.cpu_history.size() > HISTORY) m.cpu_history.erase(m.cpu_history.begin());
            m.memory_history.push_back(running ? static_cast<float>(d.rss_kib) * 1024.0f : 0.0f);
            if (m.memory_history.size() > HISTORY) m.memory_history.erase(m.memory_history.begin());
            // This empties `d`, so it has to come after the reads of its state and memory above.
            m.info = std::move(d);
            now.push_back(std::move(m));
        }
        std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return a.info.name < b.info.name; });
        v.machines = std::move(now);
        v.status = HostView::Status::Connected;
        v.unreachable_since.reset();
        v.error.clear();
        v.last_round = std::chrono::duration_cast<std::chrono::microseconds>(took);
        ++v.rounds;
    });
    return common::success();
}

std::string HostLink::connect_and_poll(unsigned& failures) {
    auto master = Master::start(entry_, known_hosts_, std::chrono::seconds(20), [this] {
        std::lock_guard lock(m_);
        return stopping_;
    });
    if (!master) return master.error();
    auto shared_master = std::make_shared<Master>(std::move(*master));
    auto uri = shared_master->libvirt_uri();
    if (!uri) return uri.error();
    auto lv = Libvirt::open(*uri);
    if (!lv) return lv.error();
    std::shared_ptr<Libvirt> shared_lv = std::move(*lv);
    {
        std::lock_guard lock(m_);
        // Tested under the same lock that stores the master: either the destructor finds the
        // master and stops it, or this thread sees the flag.
        if (stopping_) return "The program is closing";
        master_ = shared_master;
        libvirt_ = shared_lv;
    }
    // Reset once libvirt has answered, so a connection lost later begins again with the shortest
    // wait.
    failures = 0;
    for (;;) {
        if (auto r = round(*shared_lv); !r) return r.error();
        std::unique_lock lock(m_);
        wake_.wait_for(lock, period_, [&] { return stopping_ || refresh_asked_; });
        refresh_asked_ = false;
        if (stopping_) return "The program is closing";
    }
}

void HostLink::poll_loop() {
    keep_broken_pipes_from_ending_the_program();
    unsigned failures = 0;
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stopping_) break;
        }
        const std::string error = connect_and_poll(failures);
        std::shared_ptr<Libvirt> old_lv;
        std::shared_ptr<Master> old_master;
        {
            std::lock_guard lock(m_);
            // Taken out under the lock, so tasks started from now on get the reason; a task
            // already running keeps its own pointers.
            old_lv = std::move(libvirt_);
            old_master = std::move(master_);
            if (stopping_) break;
        }
        // The libvirt connection goes before the master it runs through.
        old_lv.reset();
        if (old_master) old_master->stop();
        old_master.reset();
        ++failures;
        // Time spent disconnected must not count as a round's interval.
        prev_round_at_ = {};
        publish([&](HostView& v) {
            // Repeated failures keep the time of the first one.
            if (v.status != HostView::Status::Unreachable || !v.unreachable_since)
                v.unreachable_since = std::chrono::system_clock::now();
            v.status = HostView::Status::Unreachable;
            v.error = error;
            for (auto& m : v.machines) m.cpu_percent.reset();
        });
        std::unique_lock lock(m_);
        // Closing ends this wait early, but a refresh does not.
        wake_.wait_for(lock, reconnect_delay(failures), [&] { return stopping_; });
        if (stopping_) break;
    }
    std::shared_ptr<Libvirt> lv;
    std::shared_ptr<Master> master;
    {
        std::lock_guard lock(m_);
        lv = std::move(libvirt_);
        master = std::move(master_);
    }
    lv.reset();
    master.reset();
}

}  // namespace remote
