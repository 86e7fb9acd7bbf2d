#include <gtest/gtest.h>

#include <atomic>

#include "common/wake.hpp"
#include "jobs/jobs.hpp"
#include "machines/registry.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"

namespace {

using jobs::JobKind;
using jobs::JobState;

// The registry is process-wide, so each test looks only at the jobs it pushed itself.
std::vector<jobs::Job> jobs_with_target(const std::string& target) {
    // Keeps the order of the snapshot, so the tests can index the result by push order: element 0
    // is the first job pushed for that target.
    std::vector<jobs::Job> out;
    for (auto& j : jobs::snapshot())
        if (j.target == target) out.push_back(j);
    return out;
}

TEST(JobRegistry, IdsIncreaseByOneAcrossKinds) {
    auto a = jobs::push(JobKind::Machine, "ids", "one");
    auto b = jobs::push(JobKind::Backup, "ids", "two");
    // Both kinds draw from one counter. This holds only while nothing else pushes a job between
    // the two calls.
    EXPECT_EQ(b, a + 1);
    jobs::finish(a, common::Outcome(std::string("ok")));
    jobs::finish(b, common::err("bad"));
    auto mine = jobs_with_target("ids");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].state, JobState::Succeeded);
    EXPECT_EQ(mine[0].result, "ok");
    EXPECT_EQ(mine[1].state, JobState::Failed);
    EXPECT_EQ(mine[1].result, "bad");
    EXPECT_EQ(mine[1].kind, JobKind::Backup);
    ASSERT_TRUE(mine[0].elapsed);
    // Two snapshots taken one after the other must carry the identical duration; a value still
    // worked out from the clock at each snapshot would have moved on.
    auto frozen = *mine[0].elapsed;
    EXPECT_EQ(*jobs_with_target("ids")[0].elapsed, frozen) << "a finished job keeps its elapsed time";
}

// The operation reports through the control it was given; the pane's cancel reaches it only for a
// cancellable job, and a job that then ends in an error is recorded as cancelled, not failed.
TEST(JobRegistry, ProgressAndCancelTravelBetweenAJobAndThePane) {
    // The flag says whether the job may be cancelled. With plain, which gets no control, this
    // gives the three cases request_cancel must tell apart. The test keeps both pointers and so
    // plays the operation and the pane at once.
    auto copying = std::make_shared<jobs::Control>(true);
    auto starting = std::make_shared<jobs::Control>(false);
    auto plain = jobs::push(JobKind::Backup, "control", "plain");
    auto copy = jobs::push(JobKind::Clone, "control", "copy", copying);
    auto start = jobs::push(JobKind::Machine, "control", "start", starting);
    // Before the first report both values are empty, which differs from a report of zero.
    EXPECT_FALSE(copying->progress());
    EXPECT_FALSE(copying->progress_since());
    copying->report(3, 10);
    const auto since = copying->progress_since();
    copying->report(12, 10);
    EXPECT_EQ(copying->progress(), (jobs::Progress{10, 10})) << "done never passes the total";
    EXPECT_EQ(copying->progress_since(), since) << "the rate is measured from the first report";
    EXPECT_EQ(jobs_with_target("control")[1].control, copying);

    EXPECT_FALSE(jobs::request_cancel(plain)) << "no control";
    EXPECT_FALSE(jobs::request_cancel(start)) << "not cancellable";
    EXPECT_FALSE(starting->cancel_requested());
    EXPECT_TRUE(jobs::request_cancel(copy));
    EXPECT_TRUE(copying->cancel_requested());

    // All three jobs end in an error, but only copy had a cancel accepted, so it alone becomes
    // Cancelled. start was asked too and refused, and stays an ordinary failure.
    jobs::finish(copy, common::err("Cancelled: the partial copy was removed"));
    jobs::finish(start, common::err("QEMU exited"));
    jobs::finish(plain, common::err("disk full"));
    auto mine = jobs_with_target("control");
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].state, JobState::Failed);
    EXPECT_EQ(mine[1].state, JobState::Cancelled);
    EXPECT_EQ(mine[1].result, "Cancelled: the partial copy was removed");
    EXPECT_EQ(mine[2].state, JobState::Failed);
    EXPECT_FALSE(jobs::request_cancel(copy)) << "a finished job cannot be cancelled";

    // A cancel asked for too late, after the work had succeeded, leaves a success.
    auto late = std::make_shared<jobs::Control>(true);
    auto done = jobs::push(JobKind::Clone, "control-late", "copy", late);
    // Sets the flag on the control directly while the job still runs; the successful outcome then
    // outweighs it.
    late->request_cancel();
    jobs::finish(done, common::Outcome(std::string("copied")));
    EXPECT_EQ(jobs_with_target("control-late")[0].state, JobState::Succeeded);
}

TEST(JobRegistry, BoundDropsOldestFinishedOnlyAndLateFinishIsDiscarded) {
    // Fill the registry with finished jobs so earlier tests' records are pushed out too.
    std::vector<std::uint64_t> ids;
    // All of these stay running for now, and the finished records of earlier tests give way to
    // them, so the registry ends up holding exactly these jobs with ids[0] in front.
    for (std::size_t i = 0; i < jobs::MAX_JOBS; ++i) {
        ids.push_back(jobs::push(JobKind::Create, "bound", "job " + std::to_string(i)));
    }
    jobs::finish(ids[0], common::Outcome(std::string("done")));
    auto extra = jobs::push(JobKind::Create, "bound", "job 200");
    auto all = jobs::snapshot();
    EXPECT_EQ(all.size(), jobs::MAX_JOBS);
    EXPECT_EQ(all.front().id, ids[1]) << "the oldest finished record is the one dropped";
    // All running now: a further push keeps everything.
    auto more = jobs::push(JobKind::Create, "bound", "job 201");
    // Running jobs are not dropped, so the bound gives way: MAX_JOBS - 1 left from ids, plus extra
    // and more, makes MAX_JOBS + 1.
    EXPECT_EQ(jobs::snapshot().size(), jobs::MAX_JOBS + 1);
    EXPECT_EQ(jobs::running_count(), jobs::MAX_JOBS + 1);
    jobs::finish(ids[0], common::Outcome(std::string("late")));  // dropped: leaves no trace
    for (auto& j : jobs::snapshot()) EXPECT_NE(j.id, ids[0]);
    // Leaves nothing running for later tests. ids[0] was dropped above, so finishing it here again
    // has no effect.
    for (auto id : ids) jobs::finish(id, common::Outcome(std::string("done")));
    jobs::finish(extra, common::Outcome(std::string("done")));
    jobs::finish(more, common::Outcome(std::string("done")));
    EXPECT_EQ(jobs::running_count(), 0u);
}

TEST(JobRegistry, FinishedSinceReportsEachJobOnce) {
    // The set belongs to the caller, and each call adds the ids it reports.
    std::unordered_set<std::uint64_t> seen;
    (void)jobs::finished_since(seen);  // everything earlier counts as seen
    auto a = jobs::push(JobKind::Checkpoint, "since", "a");
    auto b = jobs::push(JobKind::Checkpoint, "since", "b");
    jobs::finish(a, common::Outcome(std::string("ok")));
    // b is still running, so it must be neither reported nor marked as seen, or its finish would
    // be missed below.
    auto first = jobs::finished_since(seen);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, a);
    EXPECT_EQ(first[0].kind, JobKind::Checkpoint);
    EXPECT_TRUE(jobs::finished_since(seen).empty());
    jobs::finish(b, common::err("no"));
    auto second = jobs::finished_since(seen);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, b);
    EXPECT_EQ(second[0].state, JobState::Failed);
}

// Takes the text by value so that the coroutine frame owns it across the sleep; the temporary made
// at the call is gone by the time it is returned.
tasks::Task<common::Outcome> slow_success(std::string text) {
    co_await tasks::sleep_for(std::chrono::milliseconds(50));
    co_return text;
}

TEST(JobRegistry, RunRecordsTheOutcomeOfTheOperation) {
    testing_support::ensure_runtime();
    auto id = jobs::run(JobKind::Machine, "run", "Start VM", slow_success("web is running"));
    auto mine = jobs_with_target("run");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].id, id);
    // The 50 ms sleep in the operation leaves time to see the job running, without a result or an
    // elapsed time.
    EXPECT_EQ(mine[0].state, JobState::Running);
    EXPECT_TRUE(mine[0].result.empty());
    EXPECT_FALSE(mine[0].elapsed);
    ASSERT_TRUE(testing_support::eventually(
        [] { return jobs_with_target("run")[0].state == JobState::Succeeded; }, std::chrono::seconds(5)));
    EXPECT_EQ(jobs_with_target("run")[0].result, "web is running");
    EXPECT_GE(*jobs_with_target("run")[0].elapsed, std::chrono::milliseconds(50));
}

std::atomic<int> g_wakes{0};
void count_wake() { ++g_wakes; }

// The window is woken, from whichever thread, when a job ends, when its bar moves a visible step,
// when a machine's status changes and when an answer the window waits for arrives; a report that
// moves the bar by less than a step does not wake it.
TEST(WakeHook, FiresOnJobEndProgressStatusAndAnswers) {
    testing_support::ensure_runtime();
    common::set_wake_hook(count_wake);
    auto control = std::make_shared<jobs::Control>(false);
    auto id = jobs::push(JobKind::Backup, "wake", "Back up", control);
    g_wakes = 0;
    control->report(0, 1000000);
    EXPECT_EQ(g_wakes, 1) << "the first report";
    control->report(5000, 1000000);
    EXPECT_EQ(g_wakes, 1) << "less than a percent";
    control->report(20000, 1000000);
    EXPECT_EQ(g_wakes, 2);
    jobs::finish(id, common::Outcome(std::string("done")));
    EXPECT_EQ(g_wakes, 3) << "the job's end";

    // From a worker: the ended job of jobs::run wakes the window when it ends, not only when it starts.
    g_wakes = 0;
    jobs::run(JobKind::Machine, "wake-run", "Start VM", slow_success("up"));
    const int at_start = g_wakes;
    ASSERT_TRUE(testing_support::eventually(
        [] { return jobs_with_target("wake-run")[0].state == JobState::Succeeded; }, std::chrono::seconds(5)));
    EXPECT_EQ(g_wakes, at_start + 1);

    g_wakes = 0;
    machines::set_status(machines::shared_for("wake-vm"), machines::VmStatus::running());
    machines::set_status(machines::shared_for("wake-vm"), machines::VmStatus::stopped());
    EXPECT_EQ(g_wakes, 2);

    g_wakes = 0;
    auto [tx, rx] = tasks::oneshot<int>();
    tx.send(7);
    EXPECT_EQ(g_wakes, 1) << "an answer";
    auto [dropped_tx, dropped_rx] = tasks::oneshot<int>();
    { auto gone = std::move(dropped_rx); }
    dropped_tx.send(1);
    EXPECT_EQ(g_wakes, 1) << "nobody waits for this one";
    common::set_wake_hook(nullptr);
    jobs::finish(jobs::push(JobKind::Machine, "wake", "x"), common::Outcome(std::string("ok")));
    EXPECT_EQ(g_wakes, 1) << "no hook, no wake";
}

}  // namespace
