// The shared registries under many threads at once: the job registry, the machine records and
// their field locks, the statistics sampler with readers, one-shot channels, and the health
// watcher racing a shut-down. Each test asserts what must stay true whatever the interleaving;
// under ThreadSanitizer (scripts/test --tsan) they also prove the locking itself.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "jobs/jobs.hpp"
#include "platform/process.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/health.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"

namespace {

using namespace std::chrono_literals;
using machines::VmStatus;

// Runs `body(i)` on n threads that all start together, and joins them.
template <class F>
void on_threads(int n, F body) {
    // Holds the threads at a spin until all n exist; otherwise the first bodies could be finished
    // before the last thread is created, and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // go and body are captured by reference, which holds because the joins below come before this
    // function returns; i is copied because the loop goes on changing it.
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            body(i);
        });
    go = true;
    for (auto& t : threads) t.join();
}

// Throws when the spawn fails, so a test stops there instead of going on with no process. The
// caller owns the returned handle.
platform::Child sleeper(int ms = 60000) {
    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.env_set = {{"FAKE_SLEEP_MS", std::to_string(ms)}};
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TEST(Concurrency, JobRegistryKeepsItsBoundAndOrderUnderWritersAndReaders) {
    constexpr int WRITERS = 6, EACH = 120;
    // Each writer counts itself out only after its last finish, so a reader that sees zero knows
    // that every job already has its result.
    std::atomic<int> writers_left{WRITERS};
    std::atomic<bool> bad_snapshot{false};
    // One set per reader, created up front, so each reader thread works on its own element and the
    // vector needs no lock.
    std::vector<std::unordered_set<std::uint64_t>> seen(2);
    on_threads(WRITERS + 2, [&](int i) {
        if (i < WRITERS) {
            for (int k = 0; k < EACH; ++k) {
                auto id = jobs::push(jobs::JobKind::Machine, "t" + std::to_string(i), "work");
                // Even k fail and odd k succeed, so each writer's 120 jobs split into 60 "no" and
                // 60 "ok".
                jobs::finish(id, k % 2 ? common::Outcome(std::string("ok")) : common::Outcome(common::err("no")));
            }
            --writers_left;
            return;
        }
        // Threads 6 and 7 are the readers; taking away the six writers gives the indexes 0 and 1.
        auto& mine = seen[i - WRITERS];
        // A job can finish after the last scan in this loop and before the count is seen at zero.
        // The extra finished_since call after the loop picks up such a job; without it the check
        // on the newest id could fail.
        while (writers_left > 0) {
            auto all = jobs::snapshot();
            if (all.size() > jobs::MAX_JOBS) bad_snapshot = true;
            // Ids must rise strictly, so a repeated id counts as bad too. Starting at 1 leaves
            // nothing to compare for an empty or one-entry snapshot.
            for (std::size_t k = 1; k < all.size(); ++k)
                if (all[k - 1].id >= all[k].id) bad_snapshot = true;
            (void)jobs::finished_since(mine);
            (void)jobs::running_count();
        }
        (void)jobs::finished_since(mine);
    });
    EXPECT_FALSE(bad_snapshot) << "a snapshot was over the bound or out of order";
    auto all = jobs::snapshot();
    // Equality needs the registry to be full: the writers push 6 * 120 = 720 jobs, so a MAX_JOBS
    // above that would call for a larger EACH.
    EXPECT_EQ(all.size(), jobs::MAX_JOBS);
    EXPECT_EQ(jobs::running_count(), 0u);
    // Snapshots run from the lowest id to the highest, so the last entry is the newest job.
    std::uint64_t newest = all.back().id;
    for (auto& s : seen) EXPECT_TRUE(s.contains(newest)) << "a reader missed the last finished job";
    for (auto& j : all) EXPECT_TRUE(j.result == "ok" || j.result == "no") << j.result;
}

TEST(Concurrency, MachineRecordsAreSharedAndFieldLocksNestOnlyAsAllowed) {
    constexpr int THREADS = 8, NAMES = 40, ROUNDS = 50;
    // Each thread fills only its own row, so the addresses need no lock and can be compared once
    // the threads are joined.
    std::vector<std::vector<machines::VmShared*>> found(THREADS, std::vector<machines::VmShared*>(NAMES));
    on_threads(THREADS, [&](int t) {
        for (int r = 0; r < ROUNDS; ++r)
            for (int n = 0; n < NAMES; ++n) {
                auto name = "m" + std::to_string(n);
                auto& vm = machines::shared_for(name);
                found[t][n] = &vm;
                // The failure text carries the machine's name, so a status that ended up in
                // another machine's record would be recognised below.
                machines::set_status(vm, r % 2 ? VmStatus::running() : VmStatus::failed("x" + name));
                (void)machines::current_status(name);
                {  // the three nestings the records allow, each in its one order
                    // Both guards live to the end of the block, so adopted_pid is taken while
                    // child is still held. Code that took them the other way round could deadlock
                    // with this.
                    auto child = vm.child.lock();
                    auto pid = vm.adopted_pid.lock();
                    *pid = static_cast<platform::Pid>(t);
                }
                {
                    auto started = vm.started_at.lock();
                    auto guest = vm.guest_status.lock();
                    *guest = "running";
                }
                {
                    // adopted_pid is the inner lock here as in the first block, and nothing is
                    // taken while it is held, so the nestings form no cycle.
                    auto ticket = vm.spice_ticket.lock();
                    auto pid = vm.adopted_pid.lock();
                    *ticket = std::to_string(*pid ? **pid : 0);
                }
                // The temporary guard lasts to the end of the statement, so the append happens
                // under the lock.
                vm.stats_history.lock()->push_back({static_cast<std::uint64_t>(t), 0});
                vm.viewer_generation.fetch_add(1);
                (void)machines::all_records();
            }
    });
    for (int n = 0; n < NAMES; ++n) {
        for (int t = 1; t < THREADS; ++t) ASSERT_EQ(found[t][n], found[0][n]) << "two records for one name";
        auto& vm = *found[0][n];
        // Every thread visits each name once a round, so 8 * 50 = 400 entries are due; a lost
        // append or increment would leave fewer.
        EXPECT_EQ(vm.stats_history.lock()->size(), static_cast<std::size_t>(THREADS * ROUNDS));
        EXPECT_EQ(vm.viewer_generation.load(), static_cast<std::uint64_t>(THREADS * ROUNDS));
        auto status = vm.status.get();
        EXPECT_TRUE(status == VmStatus::running() || status == VmStatus::failed("xm" + std::to_string(n)));
    }
}

TEST(Concurrency, SamplerPassesWhileReadersReadAndChildrenComeAndGo) {
    std::vector<std::string> names{"s0", "s1", "s2"};
    // Every name gets a live child before the threads start, so the first pass already has
    // processes to sample.
    for (auto& n : names) machines::shared_for(n).child.set(sleeper());
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    on_threads(4, [&](int t) {
        if (t == 0) {
            machines::Sampler s;
            // The passes decide how long the test runs, since done is set after them. They must
            // also be enough to fill a history: the length check at the end needs HISTORY_LEN to
            // be at most 200.
            for (int k = 0; k < 200; ++k) s.pass();
            done = true;
        } else if (t == 1) {
            // Replacing a handle kills the old process while the sampler may be reading it.
            for (int k = 0; !done; ++k) {
                machines::shared_for(names[k % 3]).child.set(sleeper());
                std::this_thread::sleep_for(20ms);
            }
        } else {
            while (!done) {
                for (auto& n : names) {
                    if (machines::history(n).size() > machines::HISTORY_LEN) bad = true;
                    auto st = machines::stats(n);
                    // A new child's counters start afresh, so a difference taken across a
                    // replacement could come out negative.
                    if (st.cpu_percent < 0) bad = true;
                }
                auto [used, total] = machines::host_ram();
                if (used > total) bad = true;
                if (machines::host_ram_history().size() > machines::HISTORY_LEN) bad = true;
            }
        }
    });
    EXPECT_FALSE(bad);
    for (auto& n : names) {
        EXPECT_EQ(machines::history(n).size(), machines::HISTORY_LEN);
        EXPECT_GT(machines::history(n).back().rss_bytes, 0u) << n << ": its live child was not sampled";
        // Clearing the handle ends the sleeper now instead of leaving it running after the test.
        machines::shared_for(n).child.set(std::nullopt);
    }
    EXPECT_GT(machines::host_ram().second, 0u);
}

TEST(Concurrency, OneShotDeliversExactlyOnceWhatever) {
    int values = 0, closed = 0;
    for (int k = 0; k < 2000; ++k) {
        auto [tx, rx] = tasks::oneshot<int>();
        // True for k = 0, 3, ... 1998, which is 1998 / 3 + 1 = 667 rounds; the other 1333 send a
        // value.
        bool drop_sender = k % 3 == 0;
        std::atomic<bool> sent{false};
        std::thread sender([&, tx = std::move(tx)]() mutable {
            if (drop_sender) {
                // The local takes the sender over and destroys it at the end of this branch, while
                // the receiver may still be polling.
                auto gone = std::move(tx);  // dropped without sending
            } else {
                sent = tx.send(k);
            }
        });
        std::optional<int> got;
        tasks::Poll p;
        while ((p = rx.try_recv(got)) == tasks::Poll::Empty) std::this_thread::yield();
        // The value can arrive before send has returned and its answer is stored, so sent may be
        // read only after the join.
        sender.join();
        if (p == tasks::Poll::Value) {
            ++values;
            EXPECT_EQ(got, k);
            EXPECT_TRUE(sent);
            EXPECT_EQ(rx.try_recv(got), tasks::Poll::Closed) << "a message was delivered twice";
        } else {
            ++closed;
            EXPECT_TRUE(drop_sender);
        }
    }
    EXPECT_EQ(closed, 667);
    EXPECT_EQ(values, 2000 - 667);
    // A receiver dropped while the sender sends: the send says whether it was delivered.
    for (int k = 0; k < 500; ++k) {
        // Either answer from send is legal here, so it is ignored; the loop exercises the overlap
        // of the two ends.
        auto [tx, rx] = tasks::oneshot<std::string>();
        std::thread dropper([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
        (void)tx.send(std::string(64, 'x'));
        dropper.join();
    }
}

// Machines whose QEMU (a stand-in process) dies on its own, is shut down, or both at once.
TEST(Concurrency, HealthWatcherRacingAShutDownSettlesOnce) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    struct Case {
        std::string name;
        bool kill_from_outside;
        bool stop;
        std::chrono::milliseconds stop_after;
    };
    std::vector<Case> cases{{"race-stop", false, true, 0ms},
                            {"race-died", true, false, 0ms},
                            {"race-both", true, true, 0ms},
                            {"race-late-stop", true, true, 4000ms}};
    std::map<std::string, platform::Pid> pids;
    for (auto& c : cases) {
        auto& vm = machines::shared_for(c.name);
        auto child = sleeper();
        // The id is read before the handle moves into the record on the next line.
        pids[c.name] = child.id();
        vm.child.set(std::move(child));
        // The child and the running status are in place before the watcher is spawned, so it
        // cannot find a half-prepared machine.
        machines::set_status(vm, VmStatus::running());
        tasks::spawn(machines::watch_health(c.name));
    }
    std::this_thread::sleep_for(2900ms);  // just before the watchers' first check
    // The stand-ins have no monitor, so a shut-down waits for the user's word: Force Off at once.
    auto shut_down = [](const std::string& name) {
        machines::stop(name);
        machines::force_off(name);
    };
    for (auto& c : cases) {
        if (c.kill_from_outside) (void)platform::kill_process(pids[c.name]);
        if (c.stop && c.stop_after == 0ms) shut_down(c.name);
    }
    // The late stop comes about 6.9 seconds after the start, when the watcher has had time to
    // record the death as a failure.
    std::this_thread::sleep_for(4000ms);
    for (auto& c : cases)
        if (c.stop && c.stop_after > 0ms) shut_down(c.name);
    auto settled = [&](const std::string& n) {
        auto s = machines::current_status(n);
        return s.kind == VmStatus::Kind::Stopped || s.kind == VmStatus::Kind::Failed;
    };
    for (auto& c : cases) ASSERT_TRUE(testing_support::eventually([&] { return settled(c.name); }, 10s)) << c.name;
    std::map<std::string, VmStatus> first;
    for (auto& c : cases) first[c.name] = machines::current_status(c.name);
    std::this_thread::sleep_for(3500ms);  // one more watcher period: nothing may change any more
    for (auto& c : cases) EXPECT_EQ(machines::current_status(c.name), first[c.name]) << c.name;

    // The -9 is SIGKILL's number, negated, from the kill sent above.
    const std::string died = "QEMU exited with code -9. Nothing on QEMU's stderr.";
    EXPECT_EQ(first["race-stop"], VmStatus::stopped());
    EXPECT_EQ(first["race-died"], VmStatus::failed(died));
    EXPECT_EQ(first["race-late-stop"], VmStatus::failed(died)) << "a failed machine is not shut down again";
    // Whichever of the watcher and the shut-down gets there first decides the status, so both
    // endings are accepted; the check above only demands that it then stays.
    auto both = first["race-both"];
    EXPECT_TRUE(both == VmStatus::stopped() || both == VmStatus::failed(died)) << both.message;
    for (auto& c : cases) {
        EXPECT_FALSE(machines::shared_for(c.name).adopted_pid.get().has_value());
        machines::shared_for(c.name).child.set(std::nullopt);
    }
}

}  // namespace
