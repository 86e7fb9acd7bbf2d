/*
 * Puts the channel and the coroutine scheduler in the tasks namespace through their paces. Two
 * tests work on a bare channel, polling it and dropping one end at a time. The other two make sure
 * a runtime is up, then await run_blocking inside coroutines and look at what comes back on the
 * test thread. Shared pointers carry the flag and the counter between the test and the coroutines
 * it spawns, so both stay alive for whichever side finishes last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"

namespace {

TEST(OneShot, TellsNothingYetFromValueFromSenderGone) {
    auto [tx, rx] = tasks::oneshot<int>();
    std::optional<int> got;
    EXPECT_EQ(rx.try_recv(got), tasks::Poll::Empty);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.try_recv(got), tasks::Poll::Value);
    EXPECT_EQ(got, 7);

    auto [tx2, rx2] = tasks::oneshot<int>();
    { auto dropped = std::move(tx2); }
    // Cleared so that the 7 received above cannot be mistaken for something the closed channel
    // delivered.
    got.reset();
    EXPECT_EQ(rx2.try_recv(got), tasks::Poll::Closed);
    EXPECT_FALSE(got);
}

TEST(OneShot, SendAfterReceiverIsGoneIsDiscarded) {
    auto [tx, rx] = tasks::oneshot<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
}

tasks::Task<std::thread::id> thread_of_blocking_call() {
    auto r = co_await tasks::run_blocking([] { return std::this_thread::get_id(); });
    co_return r.ok() ? *r : std::thread::id();
}

tasks::Task<std::string> failing_blocking_call() {
    auto r = co_await tasks::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    // The lambda's exception does not escape from the co_await; its text arrives as the error of
    // the result.
    co_return r.ok() ? std::string("no failure") : r.error();
}

TEST(Tasks, BlockingCallsRunOffTheWorkersAndReportFailures) {
    testing_support::ensure_runtime();
    auto id = tasks::block_on(thread_of_blocking_call());
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, std::thread::id());
    EXPECT_EQ(tasks::block_on(failing_blocking_call()), "boom");
}

tasks::Task<void> wait_for_flag(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> done) {
    auto wait = [flag] {
        while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    auto r = co_await tasks::run_blocking(std::move(wait));
    (void)r;
    // Reached only after the blocking call has returned, so the counter stays at 0 until the flag
    // is set.
    ++*done;
}

TEST(Tasks, ManyBlockingCallsDoNotWaitForEachOther) {
    testing_support::ensure_runtime();
    // More blocked calls than worker threads: the pool grows, and a timer still fires meanwhile.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<int>>(0);
    const int n = 40;
    for (int i = 0; i < n; ++i) tasks::spawn(wait_for_flag(flag, done));
    ASSERT_TRUE(testing_support::eventually([] { return tasks::blocking_pool_threads() >= 40; },
                                            std::chrono::seconds(5)));
    tasks::block_on([]() -> tasks::Task<int> {
        co_await tasks::sleep_for(std::chrono::milliseconds(20));
        co_return 0;
    }());
    // Set after the timer has fired, so the sleep ran its course while the blocked calls were
    // still waiting.
    flag->store(true);
    EXPECT_TRUE(testing_support::eventually([&] { return done->load() == n; }, std::chrono::seconds(5)));
}

}  // namespace
