#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "fake_sysfs.hpp"
#include "host_gpu/line_protocol.hpp"
#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"

namespace {

using namespace std::chrono_literals;
using host_gpu::GpuSample;
using host_gpu::ReaderState;
using testing_support::eventually;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Kind = ReaderState::Kind;

// The end reason once at least one line has been read. Tests compare the whole text, so it must
// match the reader's wording exactly.
const std::string EXITED = "the GPU counter reader exited unexpectedly";

// Undoes the fakes' argument dump, where a NUL follows each argument. Bytes after the last NUL are
// dropped: "-i\0x" would give just "-i".
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The search resumes right behind the previous NUL, so two NULs in a row yield an empty string
    // and an empty argument is not lost.
    for (auto at = s.find('\0'); at != std::string::npos; at = s.find('\0', start)) {
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// Counts line feeds rather than lines, so a line still being written does not count yet.
std::size_t count_lines(const std::filesystem::path& file) {
    auto text = read_text(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A reader on its own state, with the restart waits shrunk and recorded: each wait notes the delay
// asked for and the reader state at that moment.
class Reader {
public:
    // The state is captured inside the wait callback because the failure it shows may be replaced
    // by Warming before a polling test gets to look.
    struct Wait {
        std::chrono::seconds asked;
        ReaderState state_then;
    };

    // The PowerShell counters unless `adjust` says otherwise.
    explicit Reader(std::chrono::milliseconds real_wait, std::size_t stop_after_waits = 0,
                    const std::function<void(host_gpu::ReaderOptions&)>& adjust = {})
        : state_(std::make_shared<host_gpu::GpuState>()), stop_(std::make_shared<std::atomic<bool>>(false)),
          done_(std::make_shared<std::atomic<bool>>(false)), shared_(std::make_shared<Shared>()) {
        // The runtime has to exist before the spawn at the end of this constructor.
        testing_support::ensure_runtime();
        host_gpu::ReaderOptions o;
        o.state = state_;
        o.stop = stop_;
        o.source = host_gpu::Source::PowerShell;
        // Runs after the defaults, so it can replace them, but before the wait callback is set, so
        // a test cannot lose the recording by accident.
        if (adjust) adjust(o);
        // Captures the shared pointers by value and not this: the reader owns the callback, and it
        // has to stay valid even if the destructor gives up waiting.
        o.wait = [state = state_, stop = stop_, shared = shared_, real_wait, stop_after_waits](std::chrono::seconds d) {
            std::lock_guard lock(shared->m);
            // This reads the state at the moment of the request, so the tests also prove that the
            // reader publishes its failure before it starts to wait.
            shared->waits.push_back({d, state->current().reader_state});
            // Zero means no limit. With 3, the third wait is recorded first and then raises the
            // stop flag, so a finished reader has exactly three entries.
            if (stop_after_waits && shared->waits.size() >= stop_after_waits) *stop = true;
            return std::chrono::steady_clock::duration(real_wait);
        };
        tasks::spawn(run(std::move(o), done_));
    }

    // Waits for the coroutine to finish so that it cannot run on into the next test. A Reader
    // declared after its EnvGuards and TempDirs is destroyed before them, and so ends while they
    // are still in force.
    ~Reader() {
        *stop_ = true;
        EXPECT_TRUE(eventually([&] { return done_->load(); }, 10s)) << "the reader did not end";
    }

    host_gpu::GpuState& state() { return *state_; }
    void stop() { *stop_ = true; }
    bool done() const { return done_->load(); }
    // Returns a copy made under the lock, since the callback may append from a runtime thread
    // while the test looks.
    std::vector<Wait> waits() {
        std::lock_guard lock(shared_->m);
        return shared_->waits;
    }

private:
    // Owned jointly by the Reader and its wait callback; the mutex guards the list.
    struct Shared {
        std::mutex m;
        std::vector<Wait> waits;
    };

    // A static coroutine with parameters by value: they live in its frame, whereas references or a
    // this pointer could dangle once the constructor has returned. The done flag is set after
    // run_reader has completely finished.
    static tasks::Task<void> run(host_gpu::ReaderOptions o, std::shared_ptr<std::atomic<bool>> done) {
        co_await host_gpu::run_reader(std::move(o));
        *done = true;
    }

    std::shared_ptr<host_gpu::GpuState> state_;
    // stop_ is raised by the test or by the wait callback and read by the reader; done_ goes the
    // other way. Both are atomic because the two sides may be on different threads.
    std::shared_ptr<std::atomic<bool>> stop_, done_;
    std::shared_ptr<Shared> shared_;
};

class ReaderTest : public ::testing::Test {
protected:
    // The override belongs to the process, not to the fixture, so it would leak into later tests
    // if it stayed set.
    void TearDown() override { tools::set_override(tools::Tool::PowerShell, std::nullopt); }
    void use_powershell(const std::filesystem::path& p) { tools::set_override(tools::Tool::PowerShell, p); }
    TempDir dir;
};

TEST_F(ReaderTest, RunsTheScriptFillsStateAndKeepsItAcrossARestart) {
    // The first figure of an S line is in tenths of a percent and the second in bytes, so "S 456
    // 2000" becomes 45.6 % and 2000 bytes.
    write_text(dir / "first", "ADAPTER 8589934592 NVIDIA GeForce RTX 4090\nS 123 1000\nS 456 2000\n");
    // The runs file lets the fake number its starts. It prints "first" on start 1 alone, then
    // stays until exit.<run> appears, which puts the moment of each exit in the test's hands.
    EnvGuard args("FAKE_PWSH_ARGS", (dir / "args").string()), runs("FAKE_PWSH_RUNS", (dir / "runs").string()),
        first("FAKE_PWSH_FIRST", (dir / "first").string()), until("FAKE_PWSH_UNTIL", (dir / "exit").string());
    use_powershell(FAKE_POWERSHELL);
    Reader reader(300ms);

    // Two samples in the history mean that the ADAPTER line, which stands before them, has been
    // handled too.
    ASSERT_TRUE(eventually([&] { return reader.state().history().size() == 2; }, 10s));
    auto live = reader.state().current();
    EXPECT_EQ(live.reader_state, (ReaderState{Kind::Live, ""}));
    EXPECT_EQ(live.adapter_name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(live.total_vram_bytes, 8589934592u);
    EXPECT_FLOAT_EQ(live.busy_percent, 45.6f);
    EXPECT_EQ(live.dedicated_bytes, 2000u);
    // The fake closes its argument file before it prints anything, so the file is complete by the
    // time samples have arrived.
    EXPECT_EQ(split_nul(read_text(dir / "args")),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(host_gpu::counter_script())}));

    // The process ends: Unavailable at once, then Warming once the delay has passed and a new one runs.
    write_text(dir / "exit.1", "");
    // A second line in the runs file proves that a second process was started, not just that the
    // first one ended.
    ASSERT_TRUE(eventually([&] { return count_lines(dir / "runs") == 2; }, 10s));
    ASSERT_TRUE(eventually([&] { return reader.state().current().reader_state.kind == Kind::Warming; }, 5s));
    auto waits = reader.waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].asked, std::chrono::seconds(5));
    EXPECT_EQ(waits[0].state_then, (ReaderState{Kind::Unavailable, EXITED}));

    // The second process prints nothing, so the adapter and the samples seen here can only have
    // been kept from the first.
    auto warming = reader.state().current();
    EXPECT_EQ(warming.adapter_name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(warming.total_vram_bytes, 8589934592u);
    EXPECT_EQ(reader.state().history(), (std::vector<GpuSample>{{1000, 12.3f}, {2000, 45.6f}}));

    // The stop flag goes up before the second process is released, so its exit is not taken as a
    // reason for another restart. Without exit.2 the fake could stay for up to 60 s.
    reader.stop();
    write_text(dir / "exit.2", "");
}

TEST_F(ReaderTest, RestartDelaysDoubleToSixtySecondsAndAreNeverReset) {
    // Every run delivers a sample and exits, so each run is a success followed by a failure.
    EnvGuard out("FAKE_STDOUT", "S 5 1\n");
    use_powershell(testing_support::helper_program());
    // The seventh wait stops the reader, which gives seven runs with one sample each.
    Reader reader(1ms, 7);
    ASSERT_TRUE(eventually([&] { return reader.done(); }, 20s));

    std::vector<std::chrono::seconds> asked;
    for (auto& w : reader.waits()) {
        asked.push_back(w.asked);
        EXPECT_EQ(w.state_then, (ReaderState{Kind::Unavailable, EXITED}));
    }
    using std::chrono::seconds;
    // The delay doubles from 5 to 40; the next step would be 80 and is capped at 60. A reset after
    // a delivered sample would show up as repeated fives.
    EXPECT_EQ(asked, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60),
                                           seconds(60)}));
    // "S 5 1" is 0.5 % and 1 byte. Seven equal samples stay seven entries: duplicates are not
    // merged.
    EXPECT_EQ(reader.state().history(), std::vector<GpuSample>(7, GpuSample{1, 0.5f}));
}

// A reader that ends before printing a single line is said to have printed nothing, not to have
// ended unexpectedly after working.
TEST_F(ReaderTest, AReaderThatPrintsNothingIsSaidToHavePrintedNothing) {
    testing_support::ensure_runtime();
    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.out = platform::Stdio::pipe();
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    auto state = std::make_shared<host_gpu::GpuState>();
    // read_stream hands back the reason its stream ended as text, so this case needs neither a
    // Reader nor a restart.
    EXPECT_EQ(tasks::block_on(host_gpu::read_stream(state, std::move(*child->take_stdout()))),
              "PowerShell ended without printing any GPU counter");
}

TEST_F(ReaderTest, MissingPowerShellIsReportedAndRetriedOnSchedule) {
    use_powershell(dir / "no-such-powershell");
    Reader reader(1ms, 3);
    ASSERT_TRUE(eventually([&] { return reader.done(); }, 10s));
    // The system's own error text and number are part of the message, so this expectation holds
    // for a missing file and not for a start that fails in another way.
    const std::string expected =
        common::fill("could not start the GPU counter reader: {}", "No such file or directory (os error 2)");
    auto waits = reader.waits();
    ASSERT_EQ(waits.size(), 3u);
    for (auto& w : waits) EXPECT_EQ(w.state_then, (ReaderState{Kind::Unavailable, expected}));
    // A stop during a restart wait leaves the last failure on show instead of replacing it with
    // the stop message.
    EXPECT_EQ(reader.state().current().reader_state, (ReaderState{Kind::Unavailable, expected}));
    EXPECT_EQ(waits[2].asked, std::chrono::seconds(20));
}

// The program's reader on the PowerShell counters, run in a process of its own as the application runs it.
TEST_F(ReaderTest, ProgramReaderGoesUnavailableWithoutPowerShell) {
    platform::Command host;
    host.program = READER_HOST;
    host.args = {"--report", "--powershell"};
    // The path goes through the environment because an override set in this process would not
    // reach another one.
    host.env_set = {{"VANDRY_POWERSHELL", (dir / "no-such-powershell").string()}};
    auto out = platform::run_capture(host);
    ASSERT_TRUE(out.ok()) << out.error();
    // reader_host prints the failure and then the history size; zero shows that a failed start
    // adds no sample.
    EXPECT_EQ(out->out, "could not start the GPU counter reader: No such file or directory (os error 2)\n0 samples\n");
}

// Many lines in one go: they cross the read buffer's edges, and only the newest 180 are kept.
TEST_F(ReaderTest, ReadStreamSplitsLinesAcrossReadsAndKeeps180Samples) {
    testing_support::ensure_runtime();
    std::string text;
    std::vector<GpuSample> expected;
    for (int i = 0; i < 3000; ++i) {
        // The busy figure wraps at 1000 to stay within 0.0 to 99.9 %, while the byte figure keeps
        // growing, so a lost, repeated or swapped line changes the result.
        const int busy = i % 1000;
        // Every third line ends in CR LF and the others in LF; the reader has to take both, even
        // when a read ends between the two characters.
        text += common::fill("S {} {}", busy, 1000000 + i) + (i % 3 == 0 ? "\r\n" : "\n");
        if (i % 7 == 0) text += "noise that is no counter line\n";
        expected.push_back({static_cast<std::uint64_t>(1000000 + i), static_cast<float>(busy) / 10.0f});
    }
    text += "S 999 42";  // the last line has no line feed
    expected.push_back({42, 99.9f});
    // Guards the test itself: text that fitted into one buffer would not exercise lines split
    // between reads.
    ASSERT_GT(text.size(), 4 * host_gpu::READ_BUFFER_BYTES);
    write_text(dir / "out", text);

    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.env_set = {{"FAKE_STDOUT_FILE", (dir / "out").string()}};
    cmd.out = platform::Stdio::pipe();
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    auto state = std::make_shared<host_gpu::GpuState>();
    auto end = tasks::block_on(host_gpu::read_stream(state, std::move(*child->take_stdout())));
    EXPECT_EQ(end, EXITED);
    // 3001 samples go in, so the first one kept has index 2821: 82.1 % and 1002821 bytes. The last
    // is the line without a line feed.
    EXPECT_EQ(state->history(), std::vector<GpuSample>(expected.end() - 180, expected.end()));
}

TEST_F(ReaderTest, AFailedReadEndsTheStreamWithItsError) {
    testing_support::ensure_runtime();
    auto state = std::make_shared<host_gpu::GpuState>();
    // A default-made stream has no open descriptor behind it, so the first read fails. That must
    // end in the error text and not pass for a normal end of stream.
    auto end = tasks::block_on(host_gpu::read_stream(state, platform::ReadStream()));
    EXPECT_EQ(end, "GPU counter stream failed: Bad file descriptor (os error 9)");
}

// The PowerShell process must not outlive the program, however the program ends.
TEST_F(ReaderTest, ThePowerShellProcessDiesWithTheProgram) {
    // The fake holds a read lock on this file while it runs, so a failed exclusive open means it
    // is alive. The test needs no process id for a grandchild it did not start itself.
    auto lock = dir / "alive";
    write_text(lock, "");
    platform::Command host;
    host.program = READER_HOST;
    host.args = {"--powershell"};
    host.env_set = {{"VANDRY_POWERSHELL", FAKE_POWERSHELL},
                    {"FAKE_PWSH_HOLD", lock.string()},
                    {"FAKE_PWSH_UNTIL", (dir / "never").string()}};
    auto child = platform::spawn(host);
    ASSERT_TRUE(child.ok()) << child.error();
    // Without this wait the host could be ended before the fake had started, and the last check
    // would pass without proving anything.
    ASSERT_TRUE(eventually([&] { return !platform::can_open_exclusively(lock); }, 10s)) << "the reader never started";
    ASSERT_TRUE(child->terminate().ok());
    ASSERT_TRUE(child->wait().ok());
    // The file "never" is not created, so the fake would stay for up to 60 s by itself; a lock
    // released within 5 s means it was ended along with its parent.
    EXPECT_TRUE(eventually([&] { return platform::can_open_exclusively(lock); }, 5s)) << "PowerShell outlived the program";
}

// --- the Linux counters ---

constexpr std::uint64_t MIB = 1024 * 1024;

// The reader on the Linux counters of a made-up device tree, reading every 50 ms.
std::function<void(host_gpu::ReaderOptions&)> linux_counters(const std::filesystem::path& root) {
    // The root is captured by value because the returned function may be called after the argument
    // is gone.
    return [root](host_gpu::ReaderOptions& o) {
        o.source = host_gpu::Source::System;
        o.sysfs_root = root;
        o.sample_interval = 50ms;
    };
}

class LinuxReaderTest : public ::testing::Test {
protected:
    void TearDown() override { tools::set_override(tools::Tool::NvidiaSmi, std::nullopt); }
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    std::filesystem::path root = dir / "sys";
};

TEST_F(LinuxReaderTest, AmdgpuGoesLiveFollowsItsCountersAndComesBackAfterTheCardWasRemoved) {
    // With no product_name file the adapter name is built from these two ids, without their 0x:
    // "AMD GPU 1002:73bf".
    auto ids = std::map<std::string, std::string>{{"vendor", "0x1002\n"}, {"device", "0x73bf\n"}};
    auto files = testing_support::amdgpu_files("12", "1048576", "17163091968");
    files.insert(ids.begin(), ids.end());
    auto device = testing_support::add_card(root, {0, "amdgpu", "0000:03:00.0", files});
    Reader reader(300ms, 0, linux_counters(root));

    ASSERT_TRUE(eventually([&] { return reader.state().current().reader_state.kind == Kind::Live; }, 10s));
    auto live = reader.state().current();
    EXPECT_EQ(live.adapter_name, "AMD GPU 1002:73bf");
    EXPECT_EQ(live.total_vram_bytes, 17163091968u);
    // amdgpu reports whole percents, so "12" is 12.0 and is not divided by ten as the PowerShell
    // figure is.
    EXPECT_EQ(live.busy_percent, 12.0f);
    EXPECT_EQ(live.dedicated_bytes, 1048576u);

    // New values are picked up by the next readings.
    for (const auto& [name, text] : testing_support::amdgpu_files("87", "2097152", "17163091968"))
        write_text(device / name, text);
    // The files are rewritten one by one, so a reading may catch the new busy figure beside the
    // old memory figure: both must come through.
    ASSERT_TRUE(eventually(
        [&] {
            auto now = reader.state().current();
            return now.busy_percent == 87.0f && now.dedicated_bytes == 2097152u;
        },
        10s));
    EXPECT_GE(reader.state().history().size(), 2u);
    EXPECT_EQ(reader.state().history().front(), (GpuSample{1048576, 12.0f}));

    // Unplugged: the next reading fails, and the retry finds no adapter at all.
    testing_support::remove_card(root, 0);
    // The recorded waits are examined because each failure may be on show for just a short time.
    // The first comes from the reading in progress, the second from a new search for adapters.
    ASSERT_TRUE(eventually([&] { return reader.waits().size() >= 2; }, 10s));
    auto waits = reader.waits();
    EXPECT_EQ(waits[0].asked, std::chrono::seconds(5));
    EXPECT_EQ(waits[0].state_then, (ReaderState{Kind::Unavailable, "the display adapter at " + device.string() + " is gone"}));
    EXPECT_EQ(waits[1].asked, std::chrono::seconds(10));
    EXPECT_EQ(waits[1].state_then,
              (ReaderState{Kind::Unavailable,
                           "no GPU counters on this machine: no display adapter in " + (root / "class/drm").string()}));

    // Plugged back: the next retry is Live again, the earlier samples kept.
    auto before = reader.state().history().size();
    testing_support::add_card(root, {0, "amdgpu", "0000:03:00.0", files});
    ASSERT_TRUE(eventually([&] { return reader.state().current().reader_state.kind == Kind::Live; }, 10s));
    EXPECT_GT(reader.state().history().size(), before);
}

TEST_F(LinuxReaderTest, BadCounterValuesMakeTheReaderUnavailableAndAreRetried) {
    struct Case {
        std::string busy, used, total, message;
    };
    // In order: no digits, above the range, a sign, and a number too large for 64 bits. The last
    // must be refused, not wrapped or cut to the maximum.
    const std::vector<Case> cases = {
        {"abc", "1", "2", "the amdgpu counter gpu_busy_percent holds \"abc\", which is no whole number"},
        {"150", "1", "2", "the amdgpu counter gpu_busy_percent reads 150, above 100 %"},
        {"-5", "1", "2", "the amdgpu counter gpu_busy_percent holds \"-5\", which is no whole number"},
        {"5", "99999999999999999999999", "2",
         "the amdgpu counter mem_info_vram_used holds \"99999999999999999999999\", which is no whole number"},
    };
    for (const auto& c : cases) {
        TempDir tree;
        testing_support::add_card(tree.path(), {0, "amdgpu", "0000:03:00.0", testing_support::amdgpu_files(c.busy, c.used, c.total)});
        Reader reader(1ms, 3, linux_counters(tree.path()));
        ASSERT_TRUE(eventually([&] { return reader.done(); }, 10s));
        auto waits = reader.waits();
        ASSERT_EQ(waits.size(), 3u);
        // The files do not change between attempts, so each retry has to end in the same message.
        for (auto& w : waits) EXPECT_EQ(w.state_then, (ReaderState{Kind::Unavailable, c.message}));
        EXPECT_EQ(waits[2].asked, std::chrono::seconds(20));
        // A reading is taken whole or not at all: a bad busy figure also keeps valid memory
        // figures out of the history.
        EXPECT_TRUE(reader.state().history().empty());
    }
}

TEST_F(LinuxReaderTest, DriversWithoutCountersAndNoAdapterAreUnavailableWithTheReason) {
    // The card is found and named from its ids, but its driver has no usable counters, so the
    // reason differs from finding no adapter.
    testing_support::add_card(root, {0, "i915", "0000:00:02.0", {{"vendor", "0x8086\n"}, {"device", "0x46a6\n"}}});
    {
        // The inner block ends the first reader before the second one starts.
        Reader reader(1ms, 2, linux_counters(root));
        ASSERT_TRUE(eventually([&] { return reader.done(); }, 10s));
        for (auto& w : reader.waits())
            EXPECT_EQ(w.state_then, (ReaderState{Kind::Unavailable,
                                                 "no GPU counters on this machine: the i915 driver of Intel GPU "
                                                 "8086:46a6 gives no utilization or video memory figures without root"}));
    }
    TempDir empty;
    Reader reader(1ms, 2, linux_counters(empty.path()));
    ASSERT_TRUE(eventually([&] { return reader.done(); }, 10s));
    ASSERT_EQ(reader.waits().size(), 2u);
    EXPECT_EQ(reader.waits()[1].state_then,
              (ReaderState{Kind::Unavailable,
                           "no GPU counters on this machine: no display adapter in " + (empty / "class/drm").string()}));
}

TEST_F(LinuxReaderTest, NvidiaSmiStreamsIntoTheStateAndEveryWayItEndsIsReported) {
    testing_support::add_card(root, {0, "nvidia", "0000:01:00.0", {{"vendor", "0x10de\n"}, {"device", "0x2520\n"}}});
    tools::set_override(tools::Tool::NvidiaSmi, FAKE_NVIDIA_SMI);
    const std::string card = "NVIDIA GeForce RTX 3070";
    struct Case {
        const char* what;
        std::string lines;
        // When true, the fake stays alive after its last line, so the end of the run has to come
        // from the reader and not from the stream closing.
        bool hang;
        std::vector<GpuSample> samples;
        std::string message;
    };
    // Memory figures are in MiB, so 1024 becomes 1024 * MIB bytes. The blank line in the first
    // case is skipped, but a refused line ends the run: the valid "38, 1, 2, x" behind the warning
    // leaves no sample.
    const std::vector<Case> cases = {
        {"a stream that ends", "37, 1024, 8192, " + card + "\n\n45, 2048, 8192, " + card + "\n", false,
         {{1024 * MIB, 37.0f}, {2048 * MIB, 45.0f}}, "nvidia-smi exited unexpectedly"},
        {"a junk line", "37, 1024, 8192, " + card + "\nWARNING: something odd\n38, 1, 2, x\n", true,
         {{1024 * MIB, 37.0f}}, "nvidia-smi: WARNING: something odd"},
        {"too few fields", "37, 1024\n", true, {}, "nvidia-smi printed 2 of the 4 fields asked for: \"37, 1024\""},
        {"an utilization out of range", "101, 1, 2, x\n", false, {},
         "nvidia-smi printed \"101\" for the GPU utilization, which is no percentage"},
        {"silence", "", true, {}, "nvidia-smi printed nothing for 1 seconds"},
        {"a stream that goes silent", "5, 1, 2, " + card + "\n", true, {{1 * MIB, 5.0f}},
         "nvidia-smi printed nothing for 1 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        write_text(run / "lines", c.lines);
        write_text(run / "alive", "");
        // Hanging is switched off with nullopt and not with "0", because the fake merely asks
        // whether the variable is set.
        EnvGuard lines("FAKE_SMI_LINES", (run / "lines").string()), args("FAKE_SMI_ARGS", (run / "args").string()),
            hang("FAKE_SMI_HANG", c.hang ? std::optional<std::string>("1") : std::nullopt),
            hold("FAKE_SMI_HOLD", (run / "alive").string());
        Reader reader(1ms, 1, linux_counters(root));
        ASSERT_TRUE(eventually([&] { return reader.done(); }, 20s));
        ASSERT_EQ(reader.waits().size(), 1u);
        EXPECT_EQ(reader.waits()[0].state_then, (ReaderState{Kind::Unavailable, c.message}));
        EXPECT_EQ(reader.state().history(), c.samples);
        // The name from the stream replaces the one built from the ids once a sample was accepted;
        // with no accepted line the id name remains.
        EXPECT_EQ(reader.state().current().adapter_name, c.samples.empty() ? "NVIDIA GPU 10de:2520" : card);
        // The PCI address ties nvidia-smi to the card that was found, and the field order must
        // match what the parser expects. Its -l option takes whole seconds, so the 50 ms interval
        // becomes 1.
        EXPECT_EQ(split_nul(read_text(run / "args")),
                  (std::vector<std::string>{"-i", "0000:01:00.0",
                                            "--query-gpu=utilization.gpu,memory.used,memory.total,name",
                                            "--format=csv,noheader,nounits", "-l", "1"}));
        // A refused line or silence ends nvidia-smi too.
        EXPECT_TRUE(eventually([&] { return platform::can_open_exclusively(run / "alive"); }, 5s))
            << "nvidia-smi outlived its run";
    }
}

TEST_F(LinuxReaderTest, AStoppedReaderEndsAHangingNvidiaSmi) {
    testing_support::add_card(root, {0, "nvidia", "0000:01:00.0", {}});
    tools::set_override(tools::Tool::NvidiaSmi, FAKE_NVIDIA_SMI);
    write_text(dir / "lines", "50, 1, 2, x\n");
    write_text(dir / "alive", "");
    EnvGuard lines("FAKE_SMI_LINES", (dir / "lines").string()), hang("FAKE_SMI_HANG", "1"),
        hold("FAKE_SMI_HOLD", (dir / "alive").string());
    Reader reader(1ms, 0, linux_counters(root));
    // Live means the one line has been read, so the stop below meets a reader that is waiting for
    // output that will not come.
    ASSERT_TRUE(eventually([&] { return reader.state().current().reader_state.kind == Kind::Live; }, 10s));
    reader.stop();
    ASSERT_TRUE(eventually([&] { return reader.done(); }, 5s));
    // An empty list shows that the stop ended the run: had the silence limit struck first, a
    // restart wait would have been recorded.
    EXPECT_TRUE(reader.waits().empty());
    // Stopped in the middle of a stream, the reader reports the stop itself, unlike a stop during
    // a restart wait.
    EXPECT_EQ(reader.state().current().reader_state, (ReaderState{Kind::Unavailable, std::string(host_gpu::STOPPED)}));
    EXPECT_TRUE(eventually([&] { return platform::can_open_exclusively(dir / "alive"); }, 5s));
}

// The program's own reader, in a process of its own, on the device tree VANDRY_SYSFS_ROOT names.
TEST_F(LinuxReaderTest, ProgramReaderShowsAnAmdgpuCard) {
    auto files = testing_support::amdgpu_files("42", "2048", "4096");
    // A product_name file takes precedence over a name made from ids, and its line feed is
    // trimmed.
    files["product_name"] = "Radeon Pro W6800\n";
    testing_support::add_card(root, {0, "amdgpu", "0000:03:00.0", files});
    platform::Command host;
    host.program = READER_HOST;
    host.args = {"--live"};
    host.env_set = {{"VANDRY_SYSFS_ROOT", root.string()}};
    auto out = platform::run_capture(host);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "Radeon Pro W6800\n42 % 2048 of 4096\n");
}

TEST_F(LinuxReaderTest, ProgramReaderOnThisMachine) {
    std::error_code ec;
    // The error_code overload makes a missing folder end the loop instead of throwing, and the
    // test then goes on. The prefix test also matches connector entries such as card0-HDMI-A-1.
    for (std::filesystem::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("card", 0) == 0) GTEST_SKIP() << "this machine has display adapters";
    platform::Command host;
    host.program = READER_HOST;
    host.args = {"--report"};
    // A value inherited from the surrounding environment would point the reader at another tree
    // than /sys/class/drm.
    host.env_remove = {"VANDRY_SYSFS_ROOT"};
    auto out = platform::run_capture(host);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "no GPU counters on this machine: no display adapter in /sys/class/drm\n0 samples\n");
}

// nvidia-smi must not outlive the program, however the program ends.
TEST_F(LinuxReaderTest, NvidiaSmiDiesWithTheProgram) {
    testing_support::add_card(root, {0, "nvidia", "0000:01:00.0", {}});
    write_text(dir / "lines", "50, 1, 2, x\n");
    auto lock = dir / "alive";
    write_text(lock, "");
    platform::Command host;
    host.program = READER_HOST;
    // No arguments are given, so the host keeps running for 60 s and does not leave by itself
    // before it is terminated.
    host.env_set = {{"VANDRY_SYSFS_ROOT", root.string()},
                    {"VANDRY_NVIDIA_SMI", FAKE_NVIDIA_SMI},
                    {"FAKE_SMI_LINES", (dir / "lines").string()},
                    {"FAKE_SMI_HANG", "1"},
                    {"FAKE_SMI_HOLD", lock.string()}};
    auto child = platform::spawn(host);
    ASSERT_TRUE(child.ok()) << child.error();
    // The lock must be seen held first; otherwise a fake that had not started would look the same
    // as one that was ended.
    ASSERT_TRUE(eventually([&] { return !platform::can_open_exclusively(lock); }, 10s)) << "nvidia-smi never started";
    ASSERT_TRUE(child->terminate().ok());
    ASSERT_TRUE(child->wait().ok());
    EXPECT_TRUE(eventually([&] { return platform::can_open_exclusively(lock); }, 5s)) << "nvidia-smi outlived the program";
}

}  // namespace
