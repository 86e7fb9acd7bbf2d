// The monitor operations on the runtime, against the scripted fake monitor: exact requests,
// success rules, failures, the password kept out of every message, and the reply deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "platform/socket.hpp"
#include "tasks/runtime.hpp"
#include "support/fake_qmp.hpp"
#include "support/support.hpp"
#include "vm_qmp/operations.hpp"
#include "vm_qmp/with_conn.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeQmp;
using testing_support::FakeQmpAnswer;
using Then = FakeQmpAnswer::Then;

// Expected as the first request of a connection, ahead of the operation's own.
const std::string CAPS = R"({"execute":"qmp_capabilities"})";
// Unlike any other text in these tests, so finding it in an error message means that it came from
// the request.
const std::string PASSWORD = "Zq7rT2mXw9LpK4sV8nB3cD6f";

class QmpOperations : public ::testing::Test {
protected:
    // Runs before each test, because block_on needs the task runtime to be started.
    void SetUp() override { testing_support::ensure_runtime(); }
};

// Every operation reduced to "value or message" so one table can drive them all.
using Run = std::function<common::Result<std::string>(const std::filesystem::path&)>;

// A result without a value becomes "ok", and any other value must convert to a string. The
// constexpr branch is needed because a void result has no value to return, so the second return
// would not compile for it.
template <class T>
common::Result<std::string> as_text(common::Result<T> r) {
    if (!r) return std::move(r).take_error();
    if constexpr (std::is_void_v<T>) return std::string("ok");
    else return std::move(r).value();
}

struct Operation {
    // Also the key into the table of expected requests, and the text by which the checkpoint
    // operations are picked out.
    const char* name;
    Run run;
};

// The arguments are fixed here and come back in the expected requests: "cp1" in the checkpoint
// commands and 120 as the "+120" of the expiry. An operation added here is run by each test that
// loops over this table.
std::vector<Operation> operations() {
    using tasks::block_on;
    return {
        {"query_status", [](auto p) { return as_text(block_on(vm_qmp::query_status(p))); }},
        {"system_powerdown", [](auto p) { return as_text(block_on(vm_qmp::system_powerdown(p))); }},
        {"quit", [](auto p) { return as_text(block_on(vm_qmp::quit(p))); }},
        {"set_spice_ticket", [](auto p) { return as_text(block_on(vm_qmp::set_spice_ticket(p, PASSWORD, 120))); }},
        {"wake_display", [](auto p) { return as_text(block_on(vm_qmp::wake_display(p))); }},
        {"savevm", [](auto p) { return as_text(block_on(vm_qmp::savevm(p, "cp1"))); }},
        {"loadvm", [](auto p) { return as_text(block_on(vm_qmp::loadvm(p, "cp1"))); }},
        {"delvm", [](auto p) { return as_text(block_on(vm_qmp::delvm(p, "cp1"))); }},
    };
}

TEST_F(QmpOperations, SendExactlyTheirRequestsAndReadTheirReplies) {
    // The request lines after the capabilities exchange, in the order sent, and the text that
    // as_text makes of the result.
    struct Expect {
        std::vector<std::string> lines;
        std::string result;
    };
    // set_spice_ticket is the one operation with two requests: it sets the password first and then
    // its expiry. loadvm returns a sentence of its own, since the monitor's output is empty when
    // it succeeds.
    const std::map<std::string, Expect> expected = {
        {"query_status", {{R"({"execute":"query-status"})"}, "running"}},
        {"system_powerdown", {{R"({"execute":"system_powerdown"})"}, "ok"}},
        {"quit", {{R"({"execute":"quit"})"}, "ok"}},
        {"set_spice_ticket",
         {{R"({"arguments":{"connected":"keep","password":")" + PASSWORD + R"(","protocol":"spice"},"execute":"set_password"})",
           R"({"arguments":{"protocol":"spice","time":"+120"},"execute":"expire_password"})"},
          "ok"}},
        {"wake_display", {{R"({"arguments":{"keys":[{"data":"shift","type":"qcode"}]},"execute":"send-key"})"}, "ok"}},
        {"savevm", {{R"({"arguments":{"command-line":"savevm cp1"},"execute":"human-monitor-command"})"}, "ok"}},
        {"loadvm",
         {{R"({"arguments":{"command-line":"loadvm cp1"},"execute":"human-monitor-command"})"},
          "Reverted to checkpoint 'cp1'"}},
        {"delvm", {{R"({"arguments":{"command-line":"delvm cp1"},"execute":"human-monitor-command"})"}, "ok"}},
    };
    for (const auto& op : operations()) {
        // A fresh fake for each operation, so its request list and connection count belong to that
        // operation alone.
        FakeQmp qmp;
        qmp.on("query-status", {R"({"return": {"status": "running", "running": true}})" "\n"});
        // Only a line end, which trims to nothing: that is what the checkpoint commands take as
        // success. Commands without a rule get the fake's default empty return.
        qmp.on("human-monitor-command", {R"({"return": "\r\n"})" "\n"});
        auto result = op.run(qmp.socket());
        // at() throws for a name that is not in the table, so an operation added without an
        // expectation fails the test.
        const Expect& e = expected.at(op.name);
        ASSERT_TRUE(result.ok()) << op.name << ": " << result.error();
        EXPECT_EQ(*result, e.result) << op.name;
        std::vector<std::string> lines{CAPS};
        lines.insert(lines.end(), e.lines.begin(), e.lines.end());
        EXPECT_EQ(qmp.requests(), lines) << op.name;
        // The two requests of set_spice_ticket must share one connection as well.
        EXPECT_EQ(qmp.connections(), 1u) << op.name;
    }
}

TEST_F(QmpOperations, FailWithTheMonitorsErrorDescription) {
    for (const auto& op : operations()) {
        FakeQmp qmp;
        // qmp_capabilities is left out so that the connection is set up and the error meets the
        // operation itself. expire_password is not needed either, since a refused set_password
        // ends the operation before it.
        for (const char* cmd : {"query-status", "system_powerdown", "quit", "set_password", "send-key",
                                "human-monitor-command"})
            qmp.on(cmd, {R"({"error": {"class": "GenericError", "desc": "not now"}})" "\n"});
        auto result = op.run(qmp.socket());
        ASSERT_FALSE(result.ok()) << op.name;
        EXPECT_EQ(result.error(), "not now") << op.name;
    }
}

// The monitor reports these failures as ordinary output inside a successful "return", so the
// operation must turn the text into an error. The expected message is that text without its CRLF.
TEST_F(QmpOperations, CheckpointCommandsTreatAnyOutputAsTheirError) {
    FakeQmp qmp;
    qmp.on("human-monitor-command",
           {R"({"return": "Error: Snapshot 'cp1' does not exist in one or more devices\r\n"})" "\n"});
    for (const auto& op : operations()) {
        // Keeps savevm, loadvm and delvm; no other name in the table contains "vm".
        if (std::string(op.name).find("vm") == std::string::npos) continue;
        auto result = op.run(qmp.socket());
        ASSERT_FALSE(result.ok()) << op.name;
        EXPECT_EQ(result.error(), "Error: Snapshot 'cp1' does not exist in one or more devices") << op.name;
    }
}

// Covers a missing status, one of the wrong type, a "return" that is not an object and a reply
// that is not one. The message repeats the whole reply in compact form, so the reply must be
// inspected without assuming its shape.
TEST_F(QmpOperations, QueryStatusRejectsAReplyWithoutAStatusText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"return": {"running": true}})", R"(unexpected query-status reply: {"return":{"running":true}})"},
        {R"({"return": {"status": 3}})", R"(unexpected query-status reply: {"return":{"status":3}})"},
        {R"({"return": "running"})", R"(unexpected query-status reply: {"return":"running"})"},
        {R"("running")", R"(unexpected query-status reply: "running")"},
    };
    for (const auto& [reply, expected] : cases) {
        FakeQmp qmp;
        qmp.on("query-status", {reply + "\n"});
        auto status = tasks::block_on(vm_qmp::query_status(qmp.socket()));
        ASSERT_FALSE(status.ok()) << reply;
        EXPECT_EQ(status.error(), expected);
    }
}

TEST_F(QmpOperations, RefusedPasswordSendsNoExpiryAndNoMessageCarriesThePassword) {
    // Pairs the command that fails with its answer; the other commands succeed by default. The
    // answers cover a described error, an error without a description, text that is not JSON,
    // invalid UTF-8, a hang-up and JSON that breaks off.
    const std::vector<std::pair<std::string, FakeQmpAnswer>> failures = {
        {"set_password", {R"({"error": {"class": "GenericError", "desc": "Could not set password"}})" "\n"}},
        {"set_password", {R"({"error": {}})" "\n"}},
        {"set_password", {"garbage\n"}},
        {"set_password", {"\xff\n"}},
        {"set_password", {"", {}, Then::Close}},
        {"expire_password", {R"({"error": {"class": "GenericError", "desc": "Invalid parameter 'time'"}})" "\n"}},
        {"expire_password", {"{\"return\": \n"}},
    };
    for (const auto& [command, answer] : failures) {
        FakeQmp qmp;
        qmp.on(command, answer);
        auto r = tasks::block_on(vm_qmp::set_spice_ticket(qmp.socket(), PASSWORD, 120));
        ASSERT_FALSE(r.ok()) << command << " " << answer.bytes;
        EXPECT_EQ(r.error().find(PASSWORD), std::string::npos) << r.error();
        auto requests = qmp.requests();
        // The last request shows how far the operation got: after a failed set_password it must
        // still be set_password, so no expiry was sent for a password that was not accepted.
        bool expiry_sent = requests.back().find("expire_password") != std::string::npos;
        EXPECT_EQ(expiry_sent, command == "expire_password") << answer.bytes;
        // Only answers with a description have a message that can be compared whole; for the
        // others it is enough that the password is absent.
        if (answer.bytes.find("desc") != std::string::npos) {
            EXPECT_EQ(r.error(), command == "set_password" ? "Could not set password" : "Invalid parameter 'time'");
        }
    }
}

TEST_F(QmpOperations, AFailedTaskIsReportedByEveryOperation) {
    FakeQmp qmp;
    // The fault stays in force until it is cleared with nullopt, so this one setting covers the
    // whole loop and the probe after it.
    vm_qmp::testing::set_task_fault("worker gone");
    for (const auto& op : operations()) {
        auto result = op.run(qmp.socket());
        ASSERT_FALSE(result.ok()) << op.name;
        EXPECT_EQ(result.error(), "QMP task failed to run: worker gone") << op.name;
    }
    // is_reachable has no message to give, so a failed task shows as plain false.
    EXPECT_FALSE(tasks::block_on(vm_qmp::is_reachable(qmp.socket())));
    vm_qmp::testing::set_task_fault(std::nullopt);
    // The same fake answers once the fault is cleared, which shows that the earlier failures did
    // not come from the monitor.
    EXPECT_TRUE(tasks::block_on(vm_qmp::is_reachable(qmp.socket())));
    // The one connection belongs to the last call: the operations under the fault never got as far
    // as the monitor.
    EXPECT_EQ(qmp.connections(), 1u);
}

TEST_F(QmpOperations, WithConnGivesTheBodysResultOrAThrowingBodysText) {
    FakeQmp qmp;
    // The fake has no rule for query-name, so its default answer makes the command succeed and the
    // body's own value is what comes back.
    auto value = tasks::block_on(vm_qmp::with_conn(qmp.socket(), [](vm_qmp::QmpConn& c) -> common::Result<std::string> {
        auto r = c.cmd(vm_qmp::Json{{"execute", "query-name"}});
        if (!r) return std::move(r).take_error();
        return std::string("named");
    }));
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, "named");
    // An exception in the body must come back as a failed result with its text, not escape through
    // block_on.
    auto thrown = tasks::block_on(vm_qmp::with_conn(qmp.socket(), [](vm_qmp::QmpConn&) -> common::Result<std::string> {
        throw std::runtime_error("body blew up");
    }));
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), "QMP task failed to run: body blew up");
}

TEST_F(QmpOperations, UnreachableMonitorAnswersFalse) {
    testing_support::TempDir dir;
    // Nothing was ever bound at this path.
    EXPECT_FALSE(tasks::block_on(vm_qmp::is_reachable(dir / "gone.qmp")));
    FakeQmp qmp;
    // Connecting is not enough: a monitor that refuses the capabilities exchange also counts as
    // not reachable here.
    qmp.on("qmp_capabilities", {R"({"error": {"desc": "busy"}})" "\n"});
    EXPECT_FALSE(tasks::block_on(vm_qmp::is_reachable(qmp.socket())));
}

// A live checkpoint of a large guest outlasts the ordinary read time-out; its reply is awaited
// longer, while every other reply still gives up after five seconds.
TEST_F(QmpOperations, CheckpointReplyMayTakeLongerThanOrdinaryReplies) {
    // Both delays exceed the ordinary five seconds, 8 s for savevm and 6 s for query-status, so
    // only a longer limit for the checkpoint lets one succeed where the other fails.
    FakeQmp qmp;
    qmp.on("human-monitor-command", {R"({"return": ""})" "\n", 8s});
    qmp.on("query-status", {R"({"return": {"status": "running"}})" "\n", 6s});
    // Started on a thread of its own so that the two waits overlap. The fake serves each
    // connection on a separate thread, so the delayed savevm does not hold up query-status, and
    // the test takes about 8 s rather than 13.
    auto saved = std::async(std::launch::async, [&] { return tasks::block_on(vm_qmp::savevm(qmp.socket(), "big")); });
    auto status = tasks::block_on(vm_qmp::query_status(qmp.socket()));
    ASSERT_FALSE(status.ok());
    // The read time-out ends this wait after five seconds, one second before the scripted reply
    // would have been written.
    EXPECT_EQ(status.error(), "QMP read failed: Resource temporarily unavailable (os error 11)");
    auto r = saved.get();
    EXPECT_TRUE(r.ok()) << r.error();
}

}  // namespace

namespace {

// A monitor that took the connection and then says nothing is busy; only one nobody can connect
// to, or one that hangs up, is unreachable. A refusal is an answer.
TEST_F(QmpOperations, ProbeAndPowerCommandsTellBusyFromUnreachable) {
    using vm_qmp::Reach;
    // probe and send_powerdown are judged apart because the powerdown answer touches only the
    // second: a monitor can pass the probe and still fail to reply to the command.
    struct Case {
        const char* name;
        std::optional<FakeQmpAnswer> greeting;  // none: keep the default
        std::optional<FakeQmpAnswer> powerdown;
        Reach probe;
        // How far the command got, kept apart from its success: a refusal is Answered although
        // sent_ok is false.
        Reach sent;
        bool sent_ok;
    };
    const std::string ERROR = R"({"error": {"class": "GenericError", "desc": "no"}})" "\n";
    // A reply delayed by 6 s comes after the five second limit, so the command ends as Busy
    // although the probe was answered. Hanging up counts as Unreachable both at the greeting and
    // in place of the reply.
    const std::vector<Case> cases = {
        {"answers", std::nullopt, std::nullopt, Reach::Answered, Reach::Answered, true},
        {"silent after accepting", FakeQmpAnswer{.then = Then::Hang}, std::nullopt, Reach::Busy, Reach::Busy, false},
        {"hangs up at once", FakeQmpAnswer{.then = Then::Close}, std::nullopt, Reach::Unreachable, Reach::Unreachable,
         false},
        {"slow reply", std::nullopt, FakeQmpAnswer{"{\"return\": {}}\n", 6s}, Reach::Answered, Reach::Busy, false},
        {"refuses", std::nullopt, FakeQmpAnswer{ERROR}, Reach::Answered, Reach::Answered, false},
        {"hangs up instead of replying", std::nullopt, FakeQmpAnswer{.then = Then::Close}, Reach::Answered,
         Reach::Unreachable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case; probe and send_powerdown then connect to it one after the
        // other.
        FakeQmp qmp;
        if (c.greeting) qmp.set_greeting(*c.greeting);
        if (c.powerdown) qmp.on("system_powerdown", *c.powerdown);
        EXPECT_EQ(tasks::block_on(vm_qmp::probe(qmp.socket())), c.probe);
        auto sent = tasks::block_on(vm_qmp::send_powerdown(qmp.socket()));
        EXPECT_EQ(sent.reach, c.sent);
        // The message is read only when there is one, since a successful result holds no error.
        EXPECT_EQ(sent.result.ok(), c.sent_ok) << (sent.result ? "" : sent.result.error());
    }

    testing_support::TempDir dir;
    EXPECT_EQ(tasks::block_on(vm_qmp::probe(dir / "gone.qmp")), Reach::Unreachable);
    EXPECT_EQ(tasks::block_on(vm_qmp::send_quit(dir / "gone.qmp")).reach, Reach::Unreachable);
    // A socket file left behind with nobody listening refuses the connection.
    auto stale = dir / "stale.qmp";
    {
        // The inner scope closes the listener while its file stays on disk, which gives a path
        // that exists but has nobody behind it.
        auto listener = platform::UnixListener::bind(stale);
        ASSERT_TRUE(listener.ok()) << listener.error();
    }
    // Confirms the file is still there; without it the probe below would only repeat the case of a
    // missing socket.
    ASSERT_TRUE(std::filesystem::exists(stale));
    EXPECT_EQ(tasks::block_on(vm_qmp::probe(stale)), Reach::Unreachable);
    // A task that never ran learnt nothing about the monitor: not taken for gone.
    FakeQmp qmp;
    // The fake itself would answer, so the result below comes from the fault alone.
    vm_qmp::testing::set_task_fault("worker gone");
    EXPECT_EQ(tasks::block_on(vm_qmp::probe(qmp.socket())), Reach::Busy);
    // Cleared again because later tests in the same process would otherwise meet the fault.
    vm_qmp::testing::set_task_fault(std::nullopt);
}

}  // namespace
