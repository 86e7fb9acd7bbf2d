// The connection and wire protocol, driven directly (blocking) against the scripted fake monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/fake_qmp.hpp"
#include "support/support.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

using testing_support::FakeQmp;
using testing_support::FakeQmpAnswer;
using vm_qmp::Json;
using vm_qmp::QmpConn;
using Then = FakeQmpAnswer::Then;

// Carries its own line end, so it can be put directly before or after another line in a scripted
// answer.
const char* const EVENT =
    R"({"timestamp": {"seconds": 1700000000, "microseconds": 1}, "event": "RESUME"})"
    "\r\n";

// Compares the raw lines the fake received, so spacing and member order count as well as content.
TEST(QmpConn, WritesEachRequestAsOneCompactSortedLine) {
    FakeQmp qmp;
    qmp.on("human-monitor-command", {R"({"return": ""})" "\n"});
    auto conn = QmpConn::connect(qmp.socket());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->cmd(Json{{"execute", "query-status"}}).ok());
    ASSERT_TRUE(conn->human_monitor("savevm before upgrade").ok());
    // The first line was sent by connect() itself, which negotiates capabilities before any
    // command. In the last one "arguments" stands before "execute" because members are written in
    // alphabetical order.
    EXPECT_EQ(qmp.requests(), (std::vector<std::string>{
                                  R"({"execute":"qmp_capabilities"})",
                                  R"({"execute":"query-status"})",
                                  R"({"arguments":{"command-line":"savevm before upgrade"},"execute":"human-monitor-command"})",
                              }));
}

TEST(QmpConn, SkipsEventsBeforeTheGreetingAndAroundReplies) {
    FakeQmp qmp;
    qmp.set_greeting({std::string(EVENT) + FakeQmp::GREETING});
    qmp.on("qmp_capabilities", {std::string(EVENT) + R"({"return": {}})" "\n"});
    // Two events come before the reply and one after it. The trailing one is still unread when cmd
    // returns.
    qmp.on("query-status", {std::string(EVENT) + EVENT + R"({"return": {"status": "running"}})" "\n" + EVENT});
    auto conn = QmpConn::connect(qmp.socket());
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The second round begins with the event left over from the first, so it fails if cmd takes
    // whatever line comes first as its reply.
    for (int i = 0; i < 2; ++i) {
        auto reply = conn->cmd(Json{{"execute", "query-status"}});
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(*reply, Json::parse(R"({"return": {"status": "running"}})"));
    }
}

// One scripted answer to query-status and what cmd must make of it: the reply, or a message
// (whole, or its beginning when the rest is the parser's or the system's text).
struct ReplyCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and must be unique in the table.
    const char* name;
    FakeQmpAnswer answer;
    // Empty when the request must fail; error is compared only then.
    std::optional<Json> reply;
    std::string error;
    bool error_is_prefix = false;
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Used for both the scripted line and the expected reply, so the two stay equal if the length
// changes.
std::string long_text() { return std::string(20000, 'x'); }

// An empty "desc" is passed on as an empty message, while one that is missing or not a string
// gives "unknown QMP error". A last line without LF still counts when the monitor closes after it,
// but a close with no bytes at all is an error. Valid JSON that is not an object is handed back as
// it is, so judging its shape is left to the caller.
std::vector<ReplyCase> reply_cases() {
    return {
        {"error_desc", {R"({"error": {"class": "GenericError", "desc": "Device 'x' not found"}})" "\n"}, {},
         "Device 'x' not found"},
        {"error_empty_desc", {R"({"error": {"class": "GenericError", "desc": ""}})" "\n"}, {}, ""},
        {"error_without_desc", {R"({"error": {"class": "GenericError"}})" "\n"}, {}, "unknown QMP error"},
        {"error_number_desc", {R"({"error": {"desc": 7}})" "\n"}, {}, "unknown QMP error"},
        {"error_not_object", {R"({"error": "broken"})" "\n"}, {}, "unknown QMP error"},
        {"longer_than_buffer", {R"({"return": ")" + long_text() + "\"}\n"}, Json{{"return", long_text()}}, ""},
        {"last_line_without_lf", {R"({"return": {"status": "paused"}})", {}, Then::Close},
         Json::parse(R"({"return": {"status": "paused"}})"), ""},
        {"not_an_object", {"[1, 2]\n"}, Json::array({1, 2}), ""},
        {"empty_line", {"\n"}, {}, "QMP bad JSON: ", true},
        {"not_json", {"hello monitor\n"}, {}, "QMP bad JSON: ", true},
        {"not_utf8", {"{\"return\": \"\xff\xfe\"}\n"}, {}, "QMP read failed: stream did not contain valid UTF-8"},
        {"closed_before_reply", {"", {}, Then::Close}, {}, "QMP connection closed"},
    };
}

class QmpReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(QmpReply, IsReadAsScripted) {
    const ReplyCase& c = GetParam();
    FakeQmp qmp;
    // Only query-status is scripted. The greeting and the capabilities exchange keep their
    // defaults, so connect succeeds and the scripted answer meets cmd alone.
    qmp.on("query-status", c.answer);
    auto conn = QmpConn::connect(qmp.socket());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto reply = conn->cmd(Json{{"execute", "query-status"}});
    if (c.reply) {
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(*reply, *c.reply);
    } else if (c.error_is_prefix) {
        ASSERT_FALSE(reply.ok());
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(reply.error().rfind(c.error, 0), 0u) << reply.error();
        // The prefix alone would satisfy the check above; this one demands that the parser's own
        // text follows it.
        EXPECT_GT(reply.error().size(), c.error.size()) << "the parser's message is missing";
    } else {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QmpReply, ::testing::ValuesIn(reply_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor that sends too much, or never finishes its reply, fails the request within the reply's
// limit; the monitor's answer is played `times` over.
struct BoundCase {
    const char* name;
    FakeQmpAnswer answer;
    // Passed to cmd as the time allowed for the reply; the test lets the call run at most three
    // seconds beyond it.
    std::chrono::milliseconds limit;
    std::string error;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// Joins n copies of the event line, so that a single write brings many complete lines.
std::string events(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += EVENT;
    return out;
}

// Two cases exceed the size limit and three the time limit. In the timed ones data keeps arriving,
// so a time-out on a single read would not end them: one byte a second for 30 s, or an event every
// 50 ms for 400 rounds, about 20 s. The flood plays 100 events 3000 times with at least 1 ms
// between rounds, so its script outlasts its 1 s limit.
std::vector<BoundCase> bound_cases() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // 17 MiB is 17825792 bytes, just above the limit of 16777216. The case without a line end gets
    // there in pieces, 20 rounds of 1 MiB with no LF, so the size must be checked before a line is
    // complete.
    const std::string huge(std::size_t(17) << 20, 'x');
    return {
        {"one_huge_line", {R"({"return": ")" + huge + "\"}\n"}, vm_qmp::IO_TIMEOUT,
         "QMP reply over 16 MiB — giving up"},
        {"line_without_end", {std::string(std::size_t(1) << 20, 'x'), {}, Then::Stay, 20}, vm_qmp::IO_TIMEOUT,
         "QMP reply over 16 MiB — giving up"},
        {"byte_every_second", {"{", seconds(1), Then::Stay, 30}, vm_qmp::IO_TIMEOUT,
         "QMP reply not finished within 5s"},
        {"event_after_event", {EVENT, milliseconds(50), Then::Stay, 400}, vm_qmp::IO_TIMEOUT,
         "QMP reply not finished within 5s"},
        {"flood_of_events", {events(100), milliseconds(1), Then::Stay, 3000}, seconds(1),
         "QMP reply not finished within 1s"},
    };
}

class QmpBound : public ::testing::TestWithParam<BoundCase> {};

// connect runs before the clock starts, so only the scripted reply is measured.
TEST_P(QmpBound, FailsTheRequestWithinItsLimit) {
    const BoundCase& c = GetParam();
    FakeQmp qmp;
    qmp.on("query-status", c.answer);
    auto conn = QmpConn::connect(qmp.socket());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto start = std::chrono::steady_clock::now();
    auto reply = conn->cmd(Json{{"execute", "query-status"}}, c.limit);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
    // The margin still tells a kept limit from a script that ran to its end: the byte a second
    // case must fail in under 8 s, while its script lasts 30 s.
    EXPECT_LT(waited, c.limit + std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Cases, QmpBound, ::testing::ValuesIn(bound_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The greeting has a deadline of its own inside connect. Each byte comes after one second, soon
// enough for a single read, so only the limit on the whole line can end the wait before the
// script's 30 s are over.
TEST(QmpConn, GreetingThatTricklesFailsAfterFiveSeconds) {
    FakeQmp qmp;
    qmp.set_greeting({"{", std::chrono::seconds(1), Then::Stay, 30});
    auto start = std::chrono::steady_clock::now();
    auto conn = QmpConn::connect(qmp.socket());
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), "QMP reply not finished within 5s");
    EXPECT_LT(waited, std::chrono::seconds(8));
}

// A "return" that is not a string gives an empty text and still counts as success. Trimming covers
// Unicode spaces too: the fourth line has a no-break space and an em space in front and an
// ideographic space behind. That line is not a raw literal, so the compiler puts those characters
// into the JSON, while the doubled backslash leaves \n as a JSON escape.
TEST(QmpConn, HumanMonitorGivesTheTrimmedStringReturnOrNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"return": "  Error: Snapshot 'a' does not exist\r\n"})", "Error: Snapshot 'a' does not exist"},
        {R"({"return": ""})", ""},
        {R"({"return": " \r\n\t "})", ""},
        {"{\"return\": \"\u00a0\u2003spaced out\u3000\\n\"}", "spaced out"},
        {R"({"return": 5})", ""},
        {R"({"return": {}})", ""},
    };
    // Each case gets its own fake and connection, so no rule or unread byte carries over to the
    // next.
    for (const auto& [line, expected] : cases) {
        FakeQmp qmp;
        qmp.on("human-monitor-command", {line + "\n"});
        auto conn = QmpConn::connect(qmp.socket());
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto out = conn->human_monitor("info snapshots");
        ASSERT_TRUE(out.ok()) << line << ": " << out.error();
        EXPECT_EQ(*out, expected) << line;
    }
}

TEST(QmpConn, ConnectFailsWithTheStepThatFailed) {
    testing_support::TempDir dir;
    auto plain_file = dir / "not-a-socket";
    testing_support::write_text(plain_file, "");
    // 120 characters for the name alone exceed the 108 bytes Linux has for a socket path. The file
    // is created so that the case gets past the check for a missing socket and fails on the
    // length.
    auto long_path = dir / std::string(120, 'q');
    testing_support::write_text(long_path, "");
    // Each message names the step that failed: looking for the file, turning the path into an
    // address, or connecting. A missing parent folder is reported like a missing socket. The plain
    // file exists and its path is short enough, so it fails only when the kernel refuses the
    // connection.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir / "absent.qmp", "QMP socket not present at " + (dir / "absent.qmp").string()},
        {dir / "no-such-dir" / "vm.qmp", "QMP socket not present at " + (dir / "no-such-dir" / "vm.qmp").string()},
        {long_path, "QMP socket path unusable (" + long_path.string() + "): path must be shorter than SUN_LEN"},
        {plain_file, "QMP connect failed: Connection refused (os error 111)"},
    };
    for (const auto& [path, expected] : cases) {
        auto conn = QmpConn::connect(path);
        ASSERT_FALSE(conn.ok()) << path;
        EXPECT_EQ(conn.error(), expected);
    }
}

TEST(QmpConn, ConnectReportsGreetingAndNegotiationFailures) {
    // Each entry holds the greeting, the answer to qmp_capabilities and the beginning of the
    // expected message. In the first two the greeting already fails, so their second answer is not
    // used.
    const std::vector<std::tuple<FakeQmpAnswer, FakeQmpAnswer, std::string>> cases = {
        {{"", {}, Then::Close}, {R"({"return": {}})" "\n"}, "QMP connection closed"},
        {{"{\"QMP\": \n"}, {R"({"return": {}})" "\n"}, "QMP bad JSON: "},
        {{FakeQmp::GREETING}, {R"({"error": {"class": "CommandNotFound", "desc": "no caps"}})" "\n"}, "no caps"},
        {{FakeQmp::GREETING}, {"", {}, Then::Close}, "QMP connection closed"},
    };
    for (const auto& [greeting, caps, expected] : cases) {
        FakeQmp qmp;
        qmp.set_greeting(greeting);
        qmp.on("qmp_capabilities", caps);
        auto conn = QmpConn::connect(qmp.socket());
        ASSERT_FALSE(conn.ok());
        // Only the beginning is compared, because the bad JSON message goes on with the parser's
        // text.
        EXPECT_EQ(conn.error().substr(0, expected.size()), expected);
    }
}

// Here not a single byte arrives, so the time-out of one read ends the wait and the system's own
// text is reported. A greeting that trickles gives the "not finished" message instead.
TEST(QmpConn, MonitorThatNeverAnswersFailsAfterFiveSeconds) {
    FakeQmp qmp;
    qmp.set_greeting({"", {}, Then::Hang});
    auto start = std::chrono::steady_clock::now();
    auto conn = QmpConn::connect(qmp.socket());
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), "QMP read failed: Resource temporarily unavailable (os error 11)");
    // The lower bound shows that connect really waited; it lies a little under five seconds to
    // allow for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(15));
}

}  // namespace
