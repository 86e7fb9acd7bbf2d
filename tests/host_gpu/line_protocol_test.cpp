/*
 * Pins down the text protocol between the PowerShell counter script and the GPU state. The script
 * prints ADAPTER and S lines, parse_line turns each into a typed Line, and apply_line puts that
 * into a GpuState, whose current() and history() the tests then read back. The script is compared
 * byte for byte because its output format and the parser have to agree. The restart delays are
 * checked here too, as they are plain arithmetic that needs no running reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_gpu/line_protocol.hpp"
#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"

namespace {

using host_gpu::AdapterLine;
using host_gpu::GpuSample;
using host_gpu::IgnoredLine;
using host_gpu::Line;

TEST(CounterScript, IsTheExactScriptWithALeadingLineFeed) {
    const std::vector<std::string> lines = {
        "$ErrorActionPreference = 'SilentlyContinue'",
        "$total = 0",
        "$name = ''",
        "foreach ($k in Get-ChildItem "
        "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}') {",
        "    $p = Get-ItemProperty $k.PSPath",
        "    $m = $p.'HardwareInformation.qwMemorySize'",
        "    if ($m -ne $null -and [uint64]$m -gt $total) { $total = [uint64]$m; $name = $p.DriverDesc }",
        "}",
        "[Console]::Out.WriteLine('ADAPTER ' + $total + ' ' + $name)",
        "[Console]::Out.Flush()",
        "Get-Counter -Counter '\\GPU Engine(*)\\Utilization Percentage', '\\GPU Adapter Memory(*)\\Dedicated Usage' "
        "-Continuous -SampleInterval 1 | ForEach-Object {",
        "    $eng = @{}",
        "    $ded = 0.0",
        "    foreach ($c in $_.CounterSamples) {",
        "        if ($c.Path -like '*utilization percentage*') {",
        "            $key = $c.InstanceName -replace '^pid_\\d+_', ''",
        "            $eng[$key] = [double]$eng[$key] + $c.CookedValue",
        "        } elseif ($c.CookedValue -gt $ded) {",
        "            $ded = $c.CookedValue",
        "        }",
        "    }",
        "    $util = 0.0",
        "    foreach ($v in $eng.Values) { if ($v -gt $util) { $util = $v } }",
        "    [Console]::Out.WriteLine('S ' + [int][math]::Round($util * 10) + ' ' + [int64]$ded)",
        "    [Console]::Out.Flush()",
        "}",
    };
    // The script starts with an empty line and ends with a line feed after its closing brace; both
    // belong to the exact text, so an added or lost newline fails the comparison.
    std::string expected = "\n";
    for (auto& l : lines) expected += l + "\n";
    EXPECT_EQ(host_gpu::counter_script(), expected);
}

// Takes the busy figure first, as the S line does, while GpuSample itself holds the bytes first.
// Swapping the two in the braces would put a percentage into the byte count.
GpuSample sample(float busy, std::uint64_t bytes) { return GpuSample{bytes, busy}; }

struct Case {
    std::string line;
    Line expected;
};

// The first number of an S line is in tenths of a percent and decides whether the line counts: "S
// 7" gives 0.7 %, -5 is raised to 0, 1234 is capped at 100, and text that is no whole number makes
// the line ignored. The byte count is lenient: missing, negative or unreadable, it becomes 0 and
// the sample stays. An ADAPTER line is kept even with a bad size, and an empty name becomes "GPU".
TEST(ParseLine, ReadsSamplesAndAdaptersAndIgnoresTheRest) {
    const std::vector<Case> cases = {
        {"S 1234 1048576", sample(100.0f, 1048576)},  // 123.4 % capped
        {"S 7", sample(0.7f, 0)},
        {"S 0 0", sample(0.0f, 0)},
        {"S 1 1", sample(0.1f, 1)},
        {"S -5 100", sample(0.0f, 100)},
        {"S 5 -100", sample(0.5f, 0)},
        {"S +15 +20", sample(1.5f, 20)},
        {"S 999 x", sample(99.9f, 0)},
        {"S 10 ", sample(1.0f, 0)},  // trimmed first: no third piece
        {"  S 10 0  ", sample(1.0f, 0)},
        {"S 10 0\r", sample(1.0f, 0)},
        {"S 10 20 30", sample(1.0f, 0)},  // the rest "20 30" is no number
        {"S 10 9223372036854775807", sample(1.0f, 9223372036854775807ull)},
        {"S x 100", IgnoredLine{}},
        {"S", IgnoredLine{}},
        {"S  10 0", IgnoredLine{}},  // two spaces: the second piece is empty
        {"S 1.5 100", IgnoredLine{}},
        {"S 99999999999999999999 1", IgnoredLine{}},  // beyond 64 bits
        {"S - 1", IgnoredLine{}},
        {"s 10 0", IgnoredLine{}},
        {"SAMPLE 10 0", IgnoredLine{}},
        {"", IgnoredLine{}},
        {"   ", IgnoredLine{}},
        {"WARNING: something", IgnoredLine{}},
        {"ADAPTER 0 ", AdapterLine{"GPU", 0}},
        {"ADAPTER 8589934592 NVIDIA GeForce RTX", AdapterLine{"NVIDIA GeForce RTX", 8589934592ull}},
        {"ADAPTER 8589934592 Radeon  Pro   W6800 ", AdapterLine{"Radeon  Pro   W6800", 8589934592ull}},
        {"ADAPTER", AdapterLine{"GPU", 0}},
        {"ADAPTER +42 Intel Arc", AdapterLine{"Intel Arc", 42}},
        {"ADAPTER -42 Intel Arc", AdapterLine{"Intel Arc", 0}},
        {"ADAPTER x Intel Arc", AdapterLine{"Intel Arc", 0}},
        {"ADAPTER 18446744073709551615 Big", AdapterLine{"Big", 18446744073709551615ull}},
        {"ADAPTER 18446744073709551616 Bigger", AdapterLine{"Bigger", 0}},
        {"adapter 1 x", IgnoredLine{}},
    };
    for (const auto& c : cases) EXPECT_EQ(host_gpu::parse_line(c.line), c.expected) << "line: '" << c.line << "'";
}

TEST(GpuState, StartsWarmingWithNothingKnown) {
    host_gpu::GpuState state;
    auto now = state.current();
    EXPECT_EQ(now.adapter_name, "");
    EXPECT_EQ(now.reader_state, host_gpu::ReaderState{});
    EXPECT_EQ(now.reader_state.kind, host_gpu::ReaderState::Kind::Warming);
    EXPECT_EQ(now.total_vram_bytes, 0u);
    EXPECT_EQ(now.dedicated_bytes, 0u);
    EXPECT_EQ(now.busy_percent, 0.0f);
    EXPECT_TRUE(state.history().empty());
}

TEST(GpuState, LinesSetAdapterAndNewestSampleAndGoLive) {
    host_gpu::GpuState state;
    // Starting from a failure with a message shows that a sample both switches the state to Live
    // and clears the old message.
    state.set_reader_state({host_gpu::ReaderState::Kind::Unavailable, "earlier failure"});
    // The adapter line comes first and "junk" sits between it and the samples, so the checks below
    // also show that an ignored line disturbs nothing. The second sample, 300 tenths or 30 %,
    // becomes the current one, while both stay in the history, oldest first.
    for (const char* line : {"ADAPTER 4096 Test GPU", "junk", "S 250 2048", "S 300 4000"})
        host_gpu::apply_line(state, host_gpu::parse_line(line));
    auto now = state.current();
    EXPECT_EQ(now.adapter_name, "Test GPU");
    EXPECT_EQ(now.total_vram_bytes, 4096u);
    EXPECT_EQ(now.reader_state, (host_gpu::ReaderState{host_gpu::ReaderState::Kind::Live, ""}));
    EXPECT_EQ(now.busy_percent, 30.0f);
    EXPECT_EQ(now.dedicated_bytes, 4000u);
    EXPECT_EQ(state.history(), (std::vector<GpuSample>{sample(25.0f, 2048), sample(30.0f, 4000)}));
}

TEST(GpuState, AnAdapterLineLeavesTheReaderStateAlone) {
    host_gpu::GpuState state;
    // Only a sample proves that counters are flowing, so a known adapter alone must not turn
    // Warming into Live.
    host_gpu::apply_line(state, host_gpu::parse_line("ADAPTER 1 A"));
    EXPECT_EQ(state.current().reader_state.kind, host_gpu::ReaderState::Kind::Warming);
}

TEST(RestartDelay, DoublesFromFiveToSixtySecondsAndStaysThere) {
    using std::chrono::seconds;
    // Each delay is computed from the one before: 5, 10, 20, 40, then 60 because doubling 40 to 80
    // hits the ceiling. Eight entries show that 60 leads back to 60.
    std::vector<seconds> got{host_gpu::FIRST_RESTART_DELAY};
    while (got.size() < 8) got.push_back(host_gpu::next_restart_delay(got.back()));
    EXPECT_EQ(got, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60),
                                         seconds(60), seconds(60)}));
}

}  // namespace
