/*
 * Exercises the one-value channel and the coroutine runtime through their public calls. The
 * channel tests need no runtime: they poll the receiver by hand and destroy one end to see what
 * the other reports. The runtime tests call ensure_runtime first, then drive small coroutines with
 * block_on or start them with spawn. Those coroutines hand a lambda to run_blocking and turn its
 * outcome into something the test thread can compare: a thread id, an error text or a counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"

namespace {

TEST(OneShot, TellsNothingYetFromValueFromSenderGone) {
    auto [tx, rx] = runtime::oneshot<int>();
    std::optional<int> got;
    EXPECT_EQ(rx.try_recv(got), runtime::Poll::Empty);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.try_recv(got), runtime::Poll::Value);
    EXPECT_EQ(got, 7);

    // A fresh pair is needed because the first has already delivered its value. The moved sender
    // dies at the end of the inner scope without having sent.
    auto [tx2, rx2] = runtime::oneshot<int>();
    { auto dropped = std::move(tx2); }
    got.reset();
    EXPECT_EQ(rx2.try_recv(got), runtime::Poll::Closed);
    EXPECT_FALSE(got);
}

TEST(OneShot, SendAfterReceiverIsGoneIsDiscarded) {
    auto [tx, rx] = runtime::oneshot<std::string>();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
}

runtime::Task<std::thread::id> thread_of_blocking_call() {
    auto r = co_await runtime::run_blocking([] { return std::this_thread::get_id(); });
    // A default-constructed id stands for no thread, so the caller can tell a failed call from a
    // real thread.
    co_return r.ok() ? *r : std::thread::id();
}

runtime::Task<std::string> failing_blocking_call() {
    auto r = co_await runtime::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    co_return r.ok() ? std::string("no failure") : r.error();
}

TEST(Runtime, BlockingCallsRunOffTheWorkersAndReportFailures) {
    testing_support::ensure_runtime();
    auto id = runtime::block_on(thread_of_blocking_call());
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, std::thread::id());
    EXPECT_EQ(runtime::block_on(failing_blocking_call()), "boom");
}

runtime::Task<void> wait_for_flag(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> done) {
    auto wait = [flag] {
        while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    auto r = co_await runtime::run_blocking(std::move(wait));
    (void)r;
    ++*done;
}

TEST(Runtime, ManyBlockingCallsDoNotWaitForEachOther) {
    testing_support::ensure_runtime();
    // More blocked calls than worker threads: the pool grows, and a timer still fires meanwhile.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<int>>(0);
    // The lambda below repeats this number as a literal, so change both together.
    const int n = 40;
    for (int i = 0; i < n; ++i) runtime::spawn(wait_for_flag(flag, done));
    ASSERT_TRUE(testing_support::eventually([] { return runtime::blocking_pool_threads() >= 40; },
                                            std::chrono::seconds(5)));
    runtime::block_on([]() -> runtime::Task<int> {
        co_await runtime::sleep_for(std::chrono::milliseconds(20));
        co_return 0;
    }());
    flag->store(true);
    EXPECT_TRUE(testing_support::eventually([&] { return done->load() == n; }, std::chrono::seconds(5)));
}

}  // namespace
