// The real program in a real window, with one of its machines running on real QEMU: a screenshot
// of every page, and the palette where the layout puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "machine/machine_support.hpp"
#include "platform/process.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"

namespace {

using testing_support::write_text;

struct Rgb {
    int r, g, b;
};

// A screenshot decoded from the binary PPM that ImageMagick writes.
struct Shot {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    Rgb at(int x, int y) const {
        auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
        return {px[i], px[i + 1], px[i + 2]};
    }
    // Whether some pixel of the box is within `tolerance` of the colour on every channel.
    bool any(int x0, int y0, int x1, int y1, Rgb c, int tolerance = 6) const {
        x1 = std::min(x1, w);
        y1 = std::min(y1, h);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                Rgb p = at(x, y);
                if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance)
                    return true;
            }
        return false;
    }
};

std::string shell(const std::string& script) {
    platform::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    auto r = platform::run_capture(c);
    return r ? r->out : std::string();
}

Shot read_ppm(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Shot s;
    in >> magic >> s.w >> s.h >> maxval;
    in.get();
    s.px.resize(static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h) * 3);
    in.read(reinterpret_cast<char*>(s.px.data()), static_cast<std::streamsize>(s.px.size()));
    return s;
}

bool has_ended(platform::Child& c) {
    auto status = c.try_wait();
    return status.ok() && status->has_value();
}

bool same(Rgb p, Rgb c) { return p.r == c.r && p.g == c.g && p.b == c.b; }

constexpr Rgb ACCENT{0, 230, 100}, BLUE{90, 160, 240}, BG_PANEL{9, 12, 9}, BG_CENTRAL{6, 8, 6},
    BG_SELECTED{0, 80, 40}, BG_DEEP{3, 4, 3}, BG_CARD{13, 18, 13};

// The program leaves its machines running when it ends; this ends every QEMU still on the disk.
struct QemuReaper {
    std::filesystem::path disk;
    QemuReaper() = default;
    QemuReaper(const QemuReaper&) = delete;
    ~QemuReaper() {
        if (disk.empty()) return;
        testing_support::eventually(
            [&] {
                auto pids = machine_testing::qemus_running(disk);
                for (auto pid : pids) (void)platform::kill_process(pid);
                return pids.empty();
            },
            std::chrono::seconds(10));
    }
};

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        auto vm = home.path() / "Vandry";
        // alpha, at the top of the list and selected, starts on its own when the program opens.
        disk = vm / "alpha.qcow2";
        std::filesystem::create_directories(vm);
        ASSERT_NO_FATAL_FAILURE(testing_support::make_qcow2(disk));
        auto spice = machine_testing::free_port(), ssh = machine_testing::free_port();
        while (ssh == spice) ssh = machine_testing::free_port();
        write_text(vm / "profiles" / "alpha.json",
                   R"({"name":"alpha","qcow2_path":")" + disk.string() + R"(","iso_path":null,"ram_mb":64,"cpus":1,)" +
                       R"("spice_port":)" + std::to_string(spice) + R"(,"ssh_host_port":)" + std::to_string(ssh) +
                       R"(,"extra_udp_hostfwds":[],"extra_tcp_hostfwds":[],"local_tcp_hostfwds":[],)"
                       R"("auto_start":true,"cpu_model":"qemu64","gpu_accel":false,"notes":"test machine"})");
        reaper.disk = disk;
        for (const char* name : {"beta", "gamma"})
            write_text(vm / "profiles" / (std::string(name) + ".json"),
                       std::string(R"({"name":")") + name + R"(","qcow2_path":")" + (vm / name).string() +
                           R"(.qcow2","ram_mb":1024,"cpus":2,"spice_port":5930,"ssh_host_port":2222,)"
                           R"("extra_udp_hostfwds":[4434],"notes":"test machine"})");
        platform::Command c;
        c.program = VANDRY_BINARY;
        c.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}};
        const auto log = testing_support::artifacts_dir() / "app-stderr.log";
        c.err = platform::Stdio::to_file(log);
        auto started = platform::spawn(c);
        ASSERT_TRUE(started.ok()) << started.error();
        app.emplace(std::move(*started));
        ASSERT_TRUE(testing_support::eventually(
            [&] {
                window = shell("xdotool search --onlyvisible --pid " + std::to_string(app->id()) + " 2>/dev/null");
                return !window.empty();
            },
            std::chrono::seconds(15)))
            << "no window; the program " << (has_ended(*app) ? "has ended" : "runs")
            << ", its standard error: " << testing_support::read_text(log);
        window = window.substr(0, window.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    Shot screenshot(const std::string& name) {
        auto png = testing_support::artifacts_dir() / ("app-" + name + ".png");
        auto ppm = home.path() / (name + ".ppm");
        shell("import -window " + window + " " + png.string() + " && convert " + png.string() + " " + ppm.string());
        return read_ppm(ppm);
    }

    // Clicks in window coordinates and gives the program a few frames to react.
    void click(int x, int y) {
        // Pauses between the steps, so the press is not taken in the same frame as the moves.
        shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
              " sleep 0.3 click 1 sleep 0.3 mousemove --window " + window + " 1 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }

    testing_support::TempDir home;
    std::filesystem::path disk;
    // Declared ahead of the program, so the program has ended before its machines are ended.
    QemuReaper reaper;
    std::optional<platform::Child> app;
    std::string window;
};

// The status glyph of a machine list row: "⏺" in the accent colour for a running machine, "⏹"
// muted for a stopped one. Rows are 78 pixels apart, alpha's first.
bool running_glyph(const Shot& s, int row) { return s.any(30, 106 + 78 * row, 48, 124 + 78 * row, ACCENT, 2); }

// A plotted memory line above the bottom of the Performance page's memory chart: the resident
// memory of the machine's QEMU. A stopped machine's samples are all zero, a flat line on the
// bottom gridline, which the box leaves out. The antialiased line is at three quarters of its
// colour or more along its middle, wherever it falls between pixel rows.
bool memory_plotted(const Shot& s) { return s.any(284, 390, 918, 510, BLUE, 60); }

TEST_F(RealWindow, EveryPageInThePaletteWhereTheLayoutPutsIt) {
    ASSERT_TRUE(testing_support::eventually([&] { return machine_testing::qemus_running(disk).size() == 1; },
                                            std::chrono::seconds(30)))
        << "alpha's QEMU did not start: "
        << testing_support::read_text(home / "run" / "vandry" / "qmp" / "alpha.stderr.log");
    Shot overview;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            overview = screenshot("overview");
            return running_glyph(overview, 0);
        },
        std::chrono::seconds(30)))
        << "the list shows alpha running";
    EXPECT_FALSE(running_glyph(overview, 1)) << "beta is stopped";
    ASSERT_EQ(overview.w, 1180);
    ASSERT_EQ(overview.h, 780);
    EXPECT_TRUE(same(overview.at(600, 4), BG_PANEL)) << "top bar";
    EXPECT_TRUE(overview.any(14, 8, 40, 40, ACCENT, 4)) << "the logo glyph";
    EXPECT_TRUE(same(overview.at(12, 400), BG_PANEL) || same(overview.at(4, 400), BG_PANEL)) << "machine list";
    EXPECT_TRUE(same(overview.at(1175, 400), BG_PANEL)) << "actions rail";
    EXPECT_TRUE(same(overview.at(600, 776), BG_PANEL)) << "jobs pane";
    EXPECT_TRUE(same(overview.at(955, 610), BG_CENTRAL)) << "machine page";
    EXPECT_TRUE(overview.any(20, 90, 240, 200, BG_SELECTED, 0)) << "the selected machine row";
    EXPECT_TRUE(overview.any(270, 140, 900, 220, BG_CARD, 0)) << "stat tiles";

    click(395, 105);  // "Performance" in the tab strip
    Shot perf;
    // The sampler adds a point a second; the line is up once two samples of the running QEMU are in.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            perf = screenshot("performance");
            return memory_plotted(perf);
        },
        std::chrono::seconds(10)))
        << "alpha's memory chart plots its QEMU";
    EXPECT_TRUE(perf.any(280, 200, 900, 330, BG_DEEP, 0)) << "a chart inset";

    click(132, 213);  // beta's row
    Shot stopped = screenshot("performance-stopped");
    EXPECT_TRUE(stopped.any(280, 200, 900, 330, BG_DEEP, 0)) << "a chart inset";
    EXPECT_FALSE(memory_plotted(stopped)) << "beta's memory chart stays on its bottom line";
    click(132, 135);  // back to alpha's row

    click(1072, 213);  // "📷  Manage Checkpoints" on the rail
    Shot checkpoints = screenshot("checkpoints");
    EXPECT_NE(checkpoints.px, perf.px);
    // Where the charts were; the box starts right of the running machine's RAM consent checkbox.
    EXPECT_FALSE(checkpoints.any(320, 200, 900, 330, BG_DEEP, 0)) << "no chart insets on the checkpoints page";

    click(68, 357);  // "➕  New VM" under the list
    Shot create = screenshot("create");
    EXPECT_TRUE(create.any(360, 122, 800, 140, BG_CARD, 0)) << "the focused create window's title bar";
    EXPECT_TRUE(same(create.at(600, 4), BG_PANEL));

    auto still = app->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(*still) << "the window stays open";
}

}  // namespace
