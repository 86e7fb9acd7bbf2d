// The keepalive's wake-ups, observed as the requests reaching a fake monitor; the viewer is the
// test helper, which stays up until it is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/text.hpp"
#include "console_fixture.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "machines/console.hpp"
#include "vm_profile/locations.hpp"

namespace console_test {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeQmp;

constexpr auto PERIOD = 200ms;

class KeepaliveTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        machines::testing::set_keepalive_period(PERIOD);
        use_fake_viewer();
    }
    // True when no wake-up reaches the fake over several periods, once any in flight has landed.
    static bool wake_ups_stopped(const FakeQmp& qmp) {
        std::this_thread::sleep_for(3 * PERIOD);
        auto before = count_requests(qmp, "send-key");
        std::this_thread::sleep_for(6 * PERIOD);
        return count_requests(qmp, "send-key") == before;
    }
};

common::Outcome open(const vm_profile::VmProfile& p) { return tasks::block_on(machines::open_or_reopen_viewer(p)); }

TEST_F(KeepaliveTest, WakesTheDisplayUntilTheViewerCloses) {
    FakeQmp qmp;
    serve_monitor_with(qmp);
    auto opened = open(profile());
    ASSERT_TRUE(opened.ok()) << opened.error();

    // The password and its lifetime go first, then one wake-up before the viewer starts.
    auto ticket = vm().spice_ticket.get();
    ASSERT_TRUE(ticket);
    auto requests = qmp.requests();
    auto set = std::find_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.find("\"execute\":\"set_password\"") != std::string::npos; });
    ASSERT_NE(set, requests.end());
    EXPECT_THAT(*set, ::testing::HasSubstr("\"password\":\"" + *ticket + "\""));
    EXPECT_THAT(*set, ::testing::HasSubstr("\"protocol\":\"spice\""));
    EXPECT_THAT(requests, ::testing::Contains(::testing::HasSubstr("\"time\":\"+120\"")));
    EXPECT_GE(count_requests(qmp, "send-key"), 1u);

    // The viewer got the file and nothing else: the ticket is not on its command line.
    ASSERT_TRUE(eventually([&] { return !testing_support::read_text(viewer_record()).empty(); }, 5s));
    EXPECT_EQ(testing_support::read_text(viewer_record()), connection_file().string() + "\n--\n");

    ASSERT_TRUE(eventually([&] { return count_requests(qmp, "send-key") >= 4; }, 5s));
    auto pid = viewer_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(platform::kill_process(*pid));  // as if the user closed the window
    EXPECT_TRUE(wake_ups_stopped(qmp));
}

TEST_F(KeepaliveTest, AReconnectKillsTheOldViewerAndEndsItsKeepalive) {
    FakeQmp first;
    serve_monitor_with(first);
    auto p = profile();
    ASSERT_TRUE(open(p).ok());
    auto old_viewer = viewer_pid();
    ASSERT_TRUE(old_viewer);
    ASSERT_TRUE(eventually([&] { return count_requests(first, "send-key") >= 3; }, 5s));

    // The next console finds its monitor under another runtime folder, so each keepalive's
    // wake-ups land on a fake of their own.
    testing_support::TempDir other;
    testing_support::EnvGuard runtime_dir("XDG_RUNTIME_DIR", other.path().string());
    ASSERT_TRUE(platform::create_dir_all(vm_profile::qmp_runtime_dir()).ok());
    FakeQmp second;
    serve_monitor_with(second);
    auto reopened = open(p);
    ASSERT_TRUE(reopened.ok()) << reopened.error();

    EXPECT_FALSE(process_exists(*old_viewer));
    auto new_viewer = viewer_pid();
    ASSERT_TRUE(new_viewer);
    EXPECT_NE(*new_viewer, *old_viewer);
    EXPECT_TRUE(process_exists(*new_viewer));
    EXPECT_TRUE(wake_ups_stopped(first));
    EXPECT_GE(count_requests(second, "send-key"), 4u) << "the new console's keepalive is not running";
}

TEST_F(KeepaliveTest, EndsWhenAWakeUpFails) {
    FakeQmp qmp;
    qmp.on("send-key", {R"({"error": {"class": "GenericError", "desc": "no keyboard"}})" "\r\n"});
    serve_monitor_with(qmp);
    ASSERT_TRUE(open(profile()).ok()) << "a failed first wake-up is no failure";
    ASSERT_TRUE(eventually([&] { return count_requests(qmp, "send-key") >= 2; }, 5s));
    EXPECT_TRUE(wake_ups_stopped(qmp));
    EXPECT_EQ(count_requests(qmp, "send-key"), 2u);
    EXPECT_TRUE(viewer_pid());
}

}  // namespace
}  // namespace console_test
