// The presentation rules: texts, colours, scales and enabled states decided outside any drawing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "app/present.hpp"
#include "common/text.hpp"
#include "machines/disk_tool.hpp"

namespace {

using namespace std::chrono_literals;
using app::Color;
using machines::VmStatus;
namespace th = theme;

// The reason text joins the status differently in each state: after a dash for a stop, after a
// colon for a failure. Starting and shutting down share one glyph and colour, so the text alone
// tells them apart.
TEST(Present, StatusTable) {
    struct Case {
        VmStatus status;
        const char* glyph;
        Color colour;
        const char* text;
    } cases[] = {
        {VmStatus::stopped(), "⏹", th::MUTED, "Stopped"},
        {VmStatus::stopped("the guest powered itself off"), "⏹", th::MUTED, "Stopped — the guest powered itself off"},
        {VmStatus::starting(), "◐", th::AMBER, "Starting"},
        {VmStatus::running(), "⏺", th::ACCENT, "Running"},
        {VmStatus::shutting_down(), "◐", th::AMBER, "Shutting down"},
        {VmStatus::failed("qemu exited with code 1"), "⚠", th::RED, "Failed: qemu exited with code 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::status_glyph(c.status), c.glyph) << c.text;
        EXPECT_EQ(app::status_colour(c.status), c.colour) << c.text;
        EXPECT_EQ(app::status_text(c.status), c.text);
    }
}

// Figures are rounded as printf rounds them, halves and binary near-halves included.
TEST(Present, FixedPointFiguresReadAsPrintfWritesThem) {
    // The list mixes exact binary halves (0.25, 2.5, 1e15 + 0.5) with decimals that binary stores
    // slightly off (0.05, 0.15, 1.45), since the two round by different routes. 1023.96 carries
    // into a new integer part, giving 1024.0 at one decimal, and -0.0 must keep its sign.
    const double values[] = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 1.45, 2.5, 99.95, 99.949999, 100.0, 1023.96, 1e15 + 0.5,
                             -3.75, 1e300, std::numeric_limits<double>::infinity(), std::nan("")};
    for (double v : values)
        for (int decimals : {0, 1, 2}) {
            // 1e300 prints 301 digits, so with the point, two decimals and the terminator it needs
            // 305 characters. A larger test value needs a larger buffer.
            char expected[512];
            std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
            // The expected text comes from the C library of the machine running the test, so the
            // treatment of halves and the spelling of infinity and NaN follow the platform instead
            // of fixed strings.
            EXPECT_EQ(common::fixed(v, decimals), expected) << v << " with " << decimals << " decimals";
        }
}

TEST(Present, DiskSizesInGib) {
    constexpr std::uint64_t GIB = 1ull << 30;
    EXPECT_EQ(app::format_gib(40 * GIB), "40 GiB");
    // The integer arithmetic is exact here: 3 GiB halved is 1.5 GiB with no remainder lost.
    EXPECT_EQ(app::format_gib(3 * GIB / 2), "1.5 GiB");
    EXPECT_EQ(app::format_gib(20 * GIB + 1), "20.0 GiB") << "not a whole number of GiB keeps its decimal";
    EXPECT_EQ(app::format_gib(0), "0 GiB");

    // The first DiskInfo figure is the virtual size and the second the space taken on the host,
    // here 7 GiB / 2 = 3.5 GiB. disk_line shows just the first; capacity_text shows both.
    app::DiskInfoResult ok(machines::DiskInfo{40 * GIB, 7 * GIB / 2});
    app::DiskInfoResult bad(common::err("qemu-img: Could not open"));
    // A null pointer stands for a result that has not arrived, which is a different state from a
    // result holding an error.
    EXPECT_EQ(app::disk_line(nullptr).text, "Disk: checking…");
    EXPECT_EQ(app::disk_line(&ok).text, "Disk: 40 GiB");
    EXPECT_EQ(app::disk_line(&ok).colour, th::MUTED);
    // The line itself stays short on failure; the error message moves to the tooltip.
    auto failed = app::disk_line(&bad);
    EXPECT_EQ(failed.text, "Disk: unavailable");
    EXPECT_EQ(failed.colour, th::RED);
    EXPECT_EQ(failed.tooltip, "qemu-img: Could not open");

    app::DiskInfoResult twenty(machines::DiskInfo{20 * GIB, 7 * GIB / 2});
    EXPECT_EQ(app::capacity_text(&twenty), "20 GiB virtual / 3.5 GiB on host");
    EXPECT_EQ(app::capacity_text(nullptr), "Checking…");
    EXPECT_EQ(app::capacity_text(&bad), "Unavailable");
}

// The top is the highest sample rounded up to a multiple of 100 and is at least 100, so an empty
// or idle series still has a usable scale. Exactly 100 stays at 100, while 100.1 goes to 200.
TEST(Present, CpuScaleRoundsUpToWholeHundreds) {
    // NaN samples must not decide the scale: {nan, 120} gives 200 as 120 alone would, and {nan}
    // gives the same 100 as an empty series.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        float top;
    } cases[] = {
        {{}, 100}, {{0, 0, 0}, 100}, {{50, 100.0f}, 100}, {{100.1f}, 200}, {{250}, 300}, {{nan, 120}, 200}, {{nan}, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(app::cpu_scale_top(c.values), c.top) << c.values.size();
}

TEST(Present, MemoryScaleIsConfiguredRamOrThePeak) {
    // The configured size is in megabytes and the samples are in bytes. 4096 MB is 2^32 bytes, a
    // power of two that float holds exactly, so plain equality works in the checks below.
    const float four_gib = 4096.0f * 1024 * 1024;
    EXPECT_EQ(app::memory_top(4096, {1.0e9f, 2.0e9f}), four_gib);
    EXPECT_EQ(app::memory_top(4096, {5.0e9f}), 5.0e9f) << "a resident set above the configuration raises the top";
    EXPECT_EQ(app::memory_top(4096, {}), four_gib);
}

// 180 samples have 179 gaps between them, so a width of 179 makes each step exactly one unit and
// the expected x values can be read off directly.
TEST(Present, ChartsUseA180SampleWindow) {
    EXPECT_TRUE(app::chart_points(0, 0, 179, 100, {5}, 100).empty()) << "one sample is no data yet";
    EXPECT_TRUE(app::chart_points(0, 0, 179, 100, {5, 6}, 0).empty()) << "a top of 0 is no data yet";
    // y grows downwards from the top edge: 50 of 100 on a height of 100 lands at y 50, and 150 is
    // clamped to the top at y 0.
    auto two = app::chart_points(0, 0, 179, 100, {50, 150}, 100);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FLOAT_EQ(two[0].x, 0);
    EXPECT_FLOAT_EQ(two[1].x, 1) << "two samples reach across 1/179 of the width";
    EXPECT_FLOAT_EQ(two[0].y, 50);
    EXPECT_FLOAT_EQ(two[1].y, 0) << "values above the top are drawn at the top";
    EXPECT_FLOAT_EQ(app::chart_points(0, 0, 179, 100, {-5, 0}, 100)[0].y, 100) << "negative values at the bottom";

    // A full window and a longer series both end on the right edge, whatever the width.
    std::vector<float> full(180, 10), more(200, 10);
    EXPECT_FLOAT_EQ(app::chart_points(0, 0, 179, 100, full, 100).back().x, 179);
    EXPECT_FLOAT_EQ(app::chart_points(0, 0, 199, 100, more, 100).back().x, 199);
}

// A width of 56 gives 57 points, columns 0 to 56 inclusive, once there are two samples. The count
// does not depend on the series length.
TEST(Present, SparklineHasOnePointPerColumn) {
    EXPECT_TRUE(app::sparkline_points(0, 0, 56, 16, {1}, 100).empty());
    // Samples are spaced over 179 gaps, so the second one lies at 56 / 179 = 0.31 and falls in
    // column 0 together with the first.
    auto two = app::sparkline_points(0, 0, 56, 16, {0, 100}, 100);
    // The 150 samples end near column 46 (149 * 56 / 179 = 46.6), so column 56 is filled by
    // repeating the newest value: 50 of 100 on a height of 16 gives y 8.
    auto many = app::sparkline_points(0, 0, 56, 16, std::vector<float>(150, 50), 100);
    ASSERT_EQ(two.size(), 57u);
    ASSERT_EQ(many.size(), 57u) << "a longer series moves points instead of adding them";
    EXPECT_FLOAT_EQ(two[0].y, 0) << "both samples fall in column 0, which keeps the higher";
    EXPECT_FLOAT_EQ(two[56].y, 0) << "columns past the newest sample repeat it";
    EXPECT_FLOAT_EQ(many[56].y, 8);
    std::vector<float> spike(180, 0);
    // Sample 90 lands at 90 * 56 / 179 = 28.2, hence column 28. Averaging or skipping samples
    // within a column would flatten this single spike.
    spike[90] = 100;
    auto peak = app::sparkline_points(0, 0, 56, 16, spike, 100);
    EXPECT_FLOAT_EQ(peak[28].y, 0) << "a column keeps its highest sample";
    EXPECT_FLOAT_EQ(peak[56].y, 16);
}

// load_colour takes a fraction and busy_colour a percentage. Both limits are inclusive: 0.75 is
// already amber, 0.9 red, and 80 percent amber.
TEST(Present, LoadAndBusyColours) {
    EXPECT_EQ(app::load_colour(0.7499), th::BLUE);
    EXPECT_EQ(app::load_colour(0.75), th::AMBER);
    EXPECT_EQ(app::load_colour(0.8999), th::AMBER);
    EXPECT_EQ(app::load_colour(0.9), th::RED);
    EXPECT_EQ(app::busy_colour(79.9f), th::ACCENT);
    EXPECT_EQ(app::busy_colour(80), th::AMBER);
}

TEST(Present, StatTiles) {
    vm_profile::VmProfile p;
    p.ram_mb = 4096;
    p.cpus = 4;
    machines::VmStats s;
    // Hours keep counting past a day, so 100 hours reads 100:00:00 with no day part.
    s.uptime = 100h;
    s.cpu_percent = 150;
    s.rss_bytes = 3ull << 30;
    auto tiles = app::stat_tiles(p, s, true);
    ASSERT_EQ(tiles.size(), 5u);
    EXPECT_EQ(tiles[0].caption, "UPTIME");
    EXPECT_EQ(tiles[0].value, "100:00:00");
    EXPECT_EQ(tiles[1].value, "150%");
    EXPECT_EQ(tiles[1].colour, th::ACCENT) << "150 is not above 150";
    // The expected text is built with the formatter itself, so this pins which figure the tile
    // shows and leaves the byte format to be tested elsewhere.
    EXPECT_EQ(tiles[2].value, machines::format_bytes_short(3ull << 30));
    EXPECT_EQ(tiles[3].value, "4096 MB");
    EXPECT_EQ(tiles[4].caption, "vCPUs");
    EXPECT_EQ(tiles[4].value, "4");
    // The tile turns amber strictly above 150, unlike busy_colour, whose limit of 80 counts as
    // busy.
    s.cpu_percent = 150.5f;
    EXPECT_EQ(app::stat_tiles(p, s, true)[1].colour, th::AMBER);

    // The CPU and memory figures stay set in s on purpose: the false flag alone must blank their
    // tiles.
    s.uptime.reset();
    auto stopped = app::stat_tiles(p, s, false);
    EXPECT_EQ(stopped[0].value, "—");
    EXPECT_EQ(stopped[1].value, "—") << "older samples do not show for a stopped machine";
    EXPECT_EQ(stopped[2].value, "—");
    EXPECT_EQ(app::format_uptime(3723s), "01:02:03");

    // RAM changed while the guest runs: ALLOCATED is what the guest has, the new size is pending.
    auto changed = app::stat_tiles(p, s, true, 2048);
    EXPECT_EQ(changed[3].value, "2048 MB");
    EXPECT_EQ(changed[3].note, "4096 MB from the next start");
    // The note appears when the guest's RAM differs from the profile's; an equal size leaves
    // nothing pending.
    EXPECT_TRUE(app::stat_tiles(p, s, true, 4096)[3].note.empty());
    EXPECT_EQ(app::stat_tiles(p, s, false, 2048)[3].value, "4096 MB") << "a stopped machine has only its setting";
}

// Part seconds are dropped, not rounded, so 59999 ms is still 59s. Minutes are not folded into
// hours: 3725 s is 62 * 60 + 5.
TEST(Present, JobTimeColumn) {
    struct Case {
        std::chrono::steady_clock::duration d;
        const char* text;
    } cases[] = {{0s, "0s"}, {59s, "59s"}, {59999ms, "59s"}, {60s, "1m 00s"}, {75s, "1m 15s"}, {3725s, "62m 05s"}};
    for (const auto& c : cases) EXPECT_EQ(app::format_job_time(c.d), c.text);
}

TEST(Present, JobProgressLine) {
    using namespace std::chrono_literals;
    // Both time points are made up from a fixed start, so the elapsed time is exactly the row's
    // value and the test never waits on the real clock.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    constexpr std::uint64_t GIB = 1ull << 30;
    struct Case {
        jobs::Progress p;
        std::chrono::steady_clock::duration after;
        float fraction;
        std::string text;
    };
    // The time left is the elapsed time scaled by remaining over done: 1 of 4 GiB in 20 s leaves 3
    // * 20 = 60 s, and half a GiB of 4 in 10 s leaves 7 * 10 = 70 s. With nothing done there is no
    // rate, and 1 byte in 10 s would predict over a thousand years, so neither row shows a time. A
    // total of 0 must yield fraction 0 without dividing by it.
    const Case cases[] = {
        {{0, 4 * GIB}, 10s, 0.0f, "0% · 0 B of 4.0 GB"},
        {{GIB, 4 * GIB}, 500ms, 0.25f, "25% · 1.0 GB of 4.0 GB"},  // too soon to tell the rate
        {{GIB, 4 * GIB}, 20s, 0.25f, "25% · 1.0 GB of 4.0 GB · 1m 00s left"},
        {{GIB, 2 * GIB}, 3h, 0.5f, "50% · 1.0 GB of 2.0 GB · 3h 00m left"},
        {{GIB / 2, 4 * GIB}, 10s, 0.125f, "12% · 512.0 MB of 4.0 GB · 1m 10s left"},
        {{1, 4 * GIB}, 10s, 0.0f, "0% · 1 B of 4.0 GB"},  // a stalled job
        {{4 * GIB, 4 * GIB}, 30s, 1.0f, "100% · 4.0 GB of 4.0 GB · 0s left"},
        {{0, 0}, 30s, 0.0f, "0% · 0 B of 0 B"},
    };
    for (const auto& c : cases) {
        auto v = app::progress_view(c.p, t0, t0 + c.after);
        // The comparison has a tolerance because 1 byte of 4 GiB is a tiny fraction above 0, not 0
        // itself.
        EXPECT_NEAR(v.fraction, c.fraction, 1e-6) << c.text;
        EXPECT_EQ(v.text, c.text);
    }
    // Without a start time there is no elapsed time, so the text ends after the byte counts.
    EXPECT_EQ(app::progress_view({GIB, 4 * GIB}, std::nullopt, t0).text, "25% · 1.0 GB of 4.0 GB");
}

TEST(Present, LongTextsAreShortenedWithAnEllipsis) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"short", "short"},
        {"exactly-ten", "exactly-t…"},
        {"exactly-te", "exactly-te"},
        {"Zoë’s Ubuntu — 24.04 LTS desktop", "Zoë’s Ubu…"},  // cut between characters, never inside one
        {"ΕλληνικάΕλληνικά", "ΕλληνικάΕ…"},
    };
    // The limit of 10 counts characters, not UTF-8 bytes, and includes the ellipsis: a longer text
    // keeps its first 9 characters, while one of exactly 10 stays whole.
    for (const auto& [text, want] : cases) EXPECT_EQ(app::shortened(text, 10), want) << text;
}

TEST(Present, TopBarTexts) {
    EXPECT_EQ(app::running_count_text(0, 0), "0/0 running");
    EXPECT_EQ(app::running_count_text(2, 5), "2/5 running");
    EXPECT_EQ(app::jobs_running_text(1), "1 job running");
    EXPECT_EQ(app::jobs_running_text(3), "3 jobs running");
}

// Surrounding spaces and a leading plus are accepted, inner spaces and a minus are not. An empty
// optional means the text was refused, which includes 0 and anything above 65535.
TEST(Present, PortEntry) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {{"4434", 4434}, {"+4434", 4434}, {"  80 ", 80}, {"0", {}}, {"65535", 65535}, {"70000", {}},
                 {"abc", {}},    {"-5", {}},      {"", {}},      {"+", {}}, {"12 3", {}},    {"0065535", {}}};
    for (const auto& c : cases) EXPECT_EQ(app::parse_port(c.text), c.port) << c.text;
    // A refused text says why.
    const std::pair<const char*, const char*> refusals[] = {
        {"0", "Port 0 cannot be forwarded: ports run from 1 to 65535."},
        {" +0 ", "Port 0 cannot be forwarded: ports run from 1 to 65535."},
        {"70000", "70000 is above 65535, the highest port."},
        {"1234567", "1234567 is above 65535, the highest port."},
        {"-5", "\"-5\" is not a port number: ports run from 1 to 65535."},
        {"0065535", "\"0065535\" is not a port number: ports run from 1 to 65535."},
    };
    // Refusals come in three kinds: zero, too high, and not a port number. The last quotes the
    // text as typed. 1234567 counts as too high, yet 0065535 of the same length is refused as no
    // port number even though its digits amount to 65535.
    for (auto [text, why] : refusals) {
        auto port = app::read_port(text);
        // The assertion ends the test on an accepted port, because error() on the next line is
        // meaningful just for a failed result.
        ASSERT_FALSE(port.ok()) << text;
        EXPECT_EQ(port.error(), why);
    }
    std::vector<std::uint16_t> ports{4435};
    // A port already in the list is skipped and a new one goes to the end, so 4435 keeps its first
    // place and the second 4434 changes nothing. The list is not sorted.
    for (std::uint16_t p : {4434, 4435, 4436, 4437, 4434}) app::add_port(ports, p);
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{4435, 4434, 4436, 4437}));
}

// A backup in progress disables just the backup button and leaves power and console as they were.
// While starting or shutting down, power and backup are disabled but the viewer can still be
// opened.
TEST(Present, RailTablePerStatus) {
    struct Case {
        VmStatus status;
        bool backup_running;
        const char* power;
        bool power_on;
        const char* console;
        bool console_on;
        bool backup_on;
    } cases[] = {
        {VmStatus::stopped(), false, "▶  Start", true, "🖵  Open Viewer", false, true},
        {VmStatus::failed("x"), false, "▶  Start", true, "🖵  Open Viewer", false, true},
        {VmStatus::starting(), false, "⏳  Working…", false, "🖵  Open Viewer", true, false},
        {VmStatus::shutting_down(), false, "⏳  Working…", false, "🖵  Open Viewer", true, false},
        {VmStatus::running(), false, "⏹  Shut Down", true, "🔄  Reconnect Viewer", true, true},  // a live backup
        {VmStatus::stopped(), true, "▶  Start", true, "🖵  Open Viewer", false, false},
        {VmStatus::running(), true, "⏹  Shut Down", true, "🔄  Reconnect Viewer", true, false},
    };
    for (const auto& c : cases) {
        auto m = app::rail_model(c.status, c.backup_running);
        // The trace names the status but not the backup flag, so two rows with the same status
        // read alike in a failure message.
        SCOPED_TRACE(app::status_text(c.status));
        EXPECT_EQ(m.power.label, c.power);
        EXPECT_EQ(m.power.enabled, c.power_on);
        EXPECT_EQ(m.console.label, c.console);
        EXPECT_EQ(m.console.enabled, c.console_on);
        EXPECT_EQ(m.backup.label, "💾  Backup Disk");
        EXPECT_EQ(m.backup.enabled, c.backup_on);
    }
}

// Taking needs a valid name and no busy job, and for a running machine also the acknowledgement.
TEST(Present, TakeCheckpointEnabling) {
    EXPECT_EQ(app::take_label(false), "📷  Take Checkpoint");
    EXPECT_EQ(app::take_label(true), "📷  Take Live Checkpoint");
    const std::string sixty(60, 'a'), sixty_one(61, 'a');
    struct Case {
        std::string name;
        // The hint and the length warning are separate: a forbidden character such as a space
        // shows the hint, 61 characters raise too_long instead, and an empty name disables the
        // button with neither message.
        bool busy, running, ack, enabled, hint, too_long = false;
    } cases[] = {
        {"before-upgrade_1.0", false, false, false, true, false},
        {"before-upgrade", false, true, false, false, false},
        {"before-upgrade", false, true, true, true, false},
        {"before-upgrade", true, false, false, false, false},
        {"two words", false, false, false, false, true},
        {sixty, false, false, false, true, false},
        {sixty_one, false, false, false, false, false, true},
        {"", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::take_enabled(c.name, c.busy, c.running, c.ack), c.enabled) << c.name;
        EXPECT_EQ(app::name_hint_shown(c.name), c.hint) << c.name;
        EXPECT_EQ(app::name_too_long(c.name), c.too_long) << c.name;
    }
}

TEST(Present, Badges) {
    host_gpu::HostGpu g;
    // A reader that has not reported yet shows an ellipsis, distinct from the n/a of one that
    // failed.
    EXPECT_EQ(app::gpu_badge_pieces(g).front().text, "🖵 GPU …");
    g.reader_state = {host_gpu::ReaderState::Kind::Unavailable, "pwsh not found"};
    auto na = app::gpu_badge_pieces(g);
    ASSERT_EQ(na.size(), 1u);
    EXPECT_EQ(na[0].text, "🖵 GPU n/a");
    EXPECT_EQ(na[0].colour, th::RED);
    EXPECT_EQ(na[0].tooltip, "Host GPU counters unavailable: pwsh not found");
    g.reader_state = {host_gpu::ReaderState::Kind::Live, {}};
    g.busy_percent = 80;
    g.adapter_name = "Radeon";
    auto live = app::gpu_badge_pieces(g);
    ASSERT_EQ(live.size(), 1u) << "no memory part without a total";
    EXPECT_EQ(live[0].text, "🖵 GPU 80%");
    EXPECT_EQ(live[0].colour, th::AMBER);
    // rfind with position 0 can match only at the very start, so a result of 0 means the tooltip
    // begins with this text.
    EXPECT_EQ(live[0].tooltip.rfind("Radeon — this host's real GPU", 0), 0u);
    g.total_vram_bytes = 8ull << 30;
    EXPECT_EQ(app::gpu_badge_pieces(g).size(), 2u);

    // A total of 0 means no reading yet, so no percentage is computed from it.
    EXPECT_EQ(app::ram_badge_pieces({0, 0}).front().text, "▤ RAM …");
    // 9 of 10 is 0.9 and 3 of 4 is 0.75, so the percentage turns red and amber at the same
    // inclusive limits as load_colour.
    auto ram = app::ram_badge_pieces({9, 10});
    ASSERT_EQ(ram.size(), 2u);
    EXPECT_EQ(ram[1].text, "▤ RAM 90%");
    EXPECT_EQ(ram[1].colour, th::RED);
    EXPECT_TRUE(ram[0].tooltip.empty()) << "only the percentage carries the hover text";
    EXPECT_NE(ram[1].tooltip.find("\n\nHost-wide, not per-VM"), std::string::npos);
    EXPECT_EQ(app::ram_badge_pieces({3, 4})[1].colour, th::AMBER);
}

// Matching ignores case in both directions, and the matches keep their original spelling and
// order. An empty filter returns the whole list.
TEST(Present, CpuModelFilter) {
    std::vector<std::string> models{"Broadwell", "EPYC-Genoa", "qemu64", "epyc-lite"};
    EXPECT_EQ(app::filter_cpu_models(models, ""), models);
    EXPECT_EQ(app::filter_cpu_models(models, "epyc"), (std::vector<std::string>{"EPYC-Genoa", "epyc-lite"}));
    EXPECT_EQ(app::filter_cpu_models(models, "BROAD"), (std::vector<std::string>{"Broadwell"}));
}

}  // namespace
