// The statistics sampler and its accessors, on real processes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process_table.hpp"
#include "support/support.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"

namespace {

using namespace std::chrono_literals;

// The shell loop never sleeps, so the process has processor time to measure from its start. A
// failed spawn throws because ASSERT macros need a function that returns void.
platform::Child spawn_busy_loop() {
    platform::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "while :; do :; done"};
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TEST(Stats, FreshMachineReadsZeroBeforeAnySample) {
    auto s = machines::stats("stats-never-seen");
    EXPECT_EQ(s.rss_bytes, 0u);
    EXPECT_EQ(s.cpu_percent, 0.0f);
    EXPECT_FALSE(s.uptime);
    EXPECT_FALSE(s.guest_status);
    EXPECT_TRUE(machines::history("stats-never-seen").empty());
}

// Three records cover the ways a machine can have a process: a child it owns, an adopted id alone,
// and none at all.
TEST(Stats, PassSamplesChildrenAdoptedIdsAndHostMemory) {
    auto& busy = machines::shared_for("stats-busy");
    busy.child.set(spawn_busy_loop());
    auto& adopted = machines::shared_for("stats-adopted");
    auto other = spawn_busy_loop();
    adopted.adopted_pid.set(other.id());
    auto& idle = machines::shared_for("stats-idle");

    machines::Sampler sampler;
    sampler.pass();
    std::this_thread::sleep_for(500ms);
    // The checks below read back(), the sample of this second pass, so the processor share has 500
    // ms of work behind it.
    sampler.pass();

    auto b = machines::history("stats-busy");
    // Each pass adds one sample to a machine's history, so two passes give two.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_GT(b.back().rss_bytes, 0u);
    EXPECT_GT(b.back().cpu_percent, 20.0f);  // one busy loop keeps about one processor busy
    EXPECT_LT(b.back().cpu_percent, 150.0f);
    EXPECT_GT(machines::history("stats-adopted").back().cpu_percent, 20.0f);
    auto i = machines::history("stats-idle");
    // A machine without a process is sampled too, with zeros.
    ASSERT_EQ(i.size(), 2u);
    EXPECT_EQ(i.back().rss_bytes, 0u);
    EXPECT_EQ(i.back().cpu_percent, 0.0f);
    (void)idle;

    auto [used, total] = machines::host_ram();
    EXPECT_EQ(total, platform::host_memory().total_bytes);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, total);
    // Memory in use changes from moment to moment, so equality holds because host_ram() and the
    // history give the same sample.
    EXPECT_EQ(machines::host_ram_history().back(), used);

    // An ended child, reaped or not, no longer counts as its id.
    (void)busy.child.lock()->value().terminate();
    (void)busy.child.lock()->value().wait();
    (void)platform::kill_process(other.id());
    // The process was killed by its id, and try_wait also reaps it. Both records still hold their
    // ended processes when the next pass runs.
    testing_support::eventually([&] { return other.try_wait()->has_value(); }, 2s);
    sampler.pass();
    EXPECT_EQ(machines::history("stats-busy").back().rss_bytes, 0u);
    EXPECT_EQ(machines::history("stats-adopted").back().rss_bytes, 0u);
    // Records outlive the test, and the samplers of later tests would meet the ended processes
    // again.
    busy.child.set(std::nullopt);
    adopted.adopted_pid.set(std::nullopt);
}

TEST(Stats, HistoriesKeepTheNewest180) {
    auto& vm = machines::shared_for("stats-bounded");
    machines::Sampler sampler;
    // Only the oldest sample sees a process (the first one of the system).
    vm.adopted_pid.set(platform::Pid(1));
    sampler.pass();
    vm.adopted_pid.set(std::nullopt);
    // One pass with a process and 179 without make 180 samples, exactly the limit, so the first
    // one is still at the front.
    for (int i = 1; i < 180; ++i) sampler.pass();
    auto full = machines::history("stats-bounded");
    ASSERT_EQ(full.size(), machines::HISTORY_LEN);
    EXPECT_GT(full.front().rss_bytes, 0u);

    // Pass 181 pushes out the oldest sample, the only one with memory in it, so zeros throughout
    // prove which end was dropped.
    sampler.pass();
    auto h = machines::history("stats-bounded");
    ASSERT_EQ(h.size(), machines::HISTORY_LEN);
    for (const auto& s : h) EXPECT_EQ(s.rss_bytes, 0u);
    EXPECT_EQ(machines::host_ram_history().size(), machines::HISTORY_LEN);
}

TEST(Stats, UptimeNeedsAStartInThePast) {
    auto& vm = machines::shared_for("stats-uptime");
    EXPECT_FALSE(machines::stats("stats-uptime").uptime);
    vm.started_at.set(std::chrono::system_clock::now() + 1h);  // the clock was set back since
    EXPECT_FALSE(machines::stats("stats-uptime").uptime);
    vm.started_at.set(std::chrono::system_clock::now() - 90s);
    vm.guest_status.set("paused");
    auto s = machines::stats("stats-uptime");
    ASSERT_TRUE(s.uptime);
    EXPECT_GE(*s.uptime, 90s);
    // The upper bound leaves ten seconds for a slow run.
    EXPECT_LT(*s.uptime, 100s);
    EXPECT_EQ(s.guest_status, "paused");
}

}  // namespace
