// The single running copy's lock and channel: a lock file without sharing, a named pipe (which
// Wine has, unlike AF_UNIX sockets).
#include <gtest/gtest.h>

#include <thread>

#include "platform/single_instance.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// The probe's own lock is dropped on return, so a true result leaves the folder free again. An
// error counts as not free.
bool free_to_take(const std::filesystem::path& dir) {
    auto lock = platform::InstanceLock::try_take(dir);
    return lock && *lock;
}

TEST(Win32Instance, TheLockIsHeldOnceAndDiesWithItsProcess) {
    win_test::TempDir dir;
    {
        auto held = platform::InstanceLock::try_take(dir.path());
        ASSERT_TRUE(held) << held.error();
        ASSERT_TRUE(*held);
        // A lock already held is no error: the call succeeds with an empty value, even inside the
        // holding process.
        auto again = platform::InstanceLock::try_take(dir.path());
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again) << "taken twice";
    }
    EXPECT_TRUE(free_to_take(dir.path())) << "not given back";

    auto cmd = win_test::helper_command({"lock", dir.path().string()});
    cmd.out = platform::Stdio::pipe();
    auto holder = platform::spawn(cmd);
    ASSERT_TRUE(holder) << holder.error();
    auto out = holder->take_stdout();
    char buf[16];
    // The helper's first output is the sign that it holds the lock; probing sooner could find the
    // folder still free.
    auto n = out->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the helper did not take the lock";
    EXPECT_FALSE(free_to_take(dir.path()));
    // The wait that follows matters, since termination is asynchronous and the lock file's handle
    // closes only as the process ends.
    ASSERT_TRUE(holder->terminate());  // killed: it cleans nothing up
    (void)holder->wait();
    EXPECT_TRUE(free_to_take(dir.path())) << "a killed holder's lock file blocks";
}

TEST(Win32Instance, RequestsReachTheInboxAndOnlyWellFormedOnesAreAnswered) {
    win_test::TempDir dir, other;
    auto inbox = platform::InstanceInbox::open(dir.path());
    ASSERT_TRUE(inbox) << inbox.error();
    EXPECT_FALSE(platform::InstanceInbox::open(dir.path())) << "a second inbox on the same folder";
    std::vector<std::string> got;
    auto answer = [](const std::string& line) {
        return line == "show" ? std::string("ok") : "no " + std::string(3000, 'y') + "\nz";
    };
    // Sending waits for an answer, so the inbox is served from a second thread.
    std::thread reader([&] {
        while (auto line = inbox->next(16, answer)) got.push_back(*line);
    });
    auto refused = platform::send_to_instance(dir.path(), "start web\n", 2s);
    ASSERT_TRUE(refused) << refused.error();
    // The three characters of "no " plus MAX_ANSWER - 3 fill the limit exactly.
    EXPECT_EQ(*refused, "no " + std::string(platform::MAX_ANSWER - 3, 'y')) << "the answer, cut to one line";
    // 40 characters exceed the 16 given to next().
    EXPECT_FALSE(platform::send_to_instance(dir.path(), std::string(40, 'x') + "\n", 2s)) << "an overlong line";
    EXPECT_TRUE(platform::send_to_instance(dir.path(), "show\n", 2s));
    EXPECT_FALSE(platform::send_to_instance(other.path(), "show\n", 2s)) << "another folder's inbox answered";
    // Closing ends the reader's loop, and joining before the comparison keeps got from being read
    // while it grows.
    inbox->close();
    reader.join();
    EXPECT_EQ(got, (std::vector<std::string>{"start web", "show"}));
}

}  // namespace
