// One remote host while the program runs: its SSH control master, its libvirt connection, one
// statistics round every few seconds, and a queue of the user's actions. Two threads of its own
// make every blocking call; the window only reads the latest view and posts work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "remote/hosts.hpp"
#include "remote/libvirt.hpp"
#include "remote/ssh.hpp"
#include "tasks/oneshot.hpp"

namespace remote {

struct RemoteMachine {
    DomainInfo info;
    // Share of the domain's processors over the last round (0–100); none before two rounds.
    std::optional<float> cpu_percent;
    std::vector<float> cpu_history;
    // What its QEMU holds on the host (bytes), a sample a round; 0 where the host does not say.
    std::vector<float> memory_history;
    // When this program first saw it running (libvirt does not tell when a domain started).
    std::optional<std::chrono::steady_clock::time_point> seen_running_since;
    bool seen_start = false;  // the start itself was seen, so the uptime is exact
};

struct HostView {
    enum class Status { Connecting, Connected, Unreachable };
    Status status = Status::Connecting;
    std::optional<std::chrono::system_clock::time_point> unreachable_since;
    std::string error;
    // Last known, kept while the host cannot be reached.
    std::vector<RemoteMachine> machines;
    std::chrono::microseconds last_round{0};
    std::uint64_t rounds = 0;
    const RemoteMachine* find(const std::string& name) const;
};

// How long each wait between reconnects is: 1 s doubling up to 30 s.
std::chrono::milliseconds reconnect_delay(unsigned failures);

class HostLink {
public:
    // The statistics round's period; tests may make it shorter.
    HostLink(HostEntry e, std::filesystem::path known_hosts,
             std::chrono::milliseconds period = std::chrono::milliseconds(2500));
    ~HostLink();
    HostLink(const HostLink&) = delete;

    const HostEntry& entry() const { return entry_; }
    std::shared_ptr<const HostView> view() const;

    // Work on the host's libvirt connection, in order, on the host's action thread. A host that
    // is not connected answers with the reason, without waiting for it.
    using Work = std::function<common::Outcome(Libvirt&, Master&)>;
    // A job in the jobs pane.
    // A job that runs long (a disk copy) is `alone`: it gets a thread of its own, so the host's
    // other actions do not wait for it.
    std::uint64_t run_job(jobs::JobKind kind, std::string target, std::string description, Work work,
                          jobs::ControlPtr control = nullptr, bool alone = false);
    // A question whose answer the window polls for.
    template <class T>
    tasks::Receiver<common::Result<T>> ask(std::function<common::Result<T>(Libvirt&, Master&)> fn) {
        auto [tx, rx] = tasks::oneshot<common::Result<T>>();
        auto shared_tx = std::make_shared<tasks::Sender<common::Result<T>>>(std::move(tx));
        post([shared_tx, fn = std::move(fn)](std::shared_ptr<Libvirt> lv, std::shared_ptr<Master> m,
                                             const std::string& why) {
            if (!lv || !m) shared_tx->send(common::err(why));
            else shared_tx->send(fn(*lv, *m));
        });
        return std::move(rx);
    }
    // Polls again at once (after an action changed what the host has).
    void refresh();

private:
    using Task = std::function<void(std::shared_ptr<Libvirt>, std::shared_ptr<Master>, const std::string& why_not)>;
    void post(Task t);
    void poll_loop();
    void action_loop();
    void publish(const std::function<void(HostView&)>& change);
    common::Result<void> round(Libvirt& lv);
    // Connects and polls until the connection fails; why it did.
    std::string connect_and_poll(unsigned& failures);

    HostEntry entry_;
    std::filesystem::path known_hosts_;
    std::chrono::milliseconds period_;

    mutable std::mutex m_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool refresh_asked_ = false;
    std::shared_ptr<const HostView> view_;
    std::shared_ptr<Libvirt> libvirt_;
    std::shared_ptr<Master> master_;
    std::deque<Task> queue_;
    std::condition_variable queue_wake_;
    // The poll thread's memory of the previous round, for CPU shares.
    std::chrono::steady_clock::time_point prev_round_at_{};
    std::thread poller_;
    std::thread actor_;
};

}  // namespace remote
