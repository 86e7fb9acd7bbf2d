// The real program in a real window, with one of its machines running on real QEMU: a screenshot
// of every page, and the palette where the layout puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "machines/machine_support.hpp"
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

// A tool that never returns (seen once: a screenshot or click that hung for the rest of the
// test's time) is ended, with everything it started, said, and run once more.
std::string shell(const std::string& script) {
    constexpr int LIMIT_SECONDS = 30;
    for (int attempt = 0;; ++attempt) {
        platform::Command c;
        c.program = "/usr/bin/timeout";
        c.args = {"-k", "5", std::to_string(LIMIT_SECONDS), "/bin/sh", "-c", script};
        auto r = platform::run_capture(c);
        if (!r) return {};
        const bool hung = !r->status.signaled && r->status.code == 124;
        if (!hung || attempt == 1) return r->out;
        std::cerr << "window test: `" << script << "` did not finish within " << LIMIT_SECONDS << " s; once more\n";
    }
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
        auto spice = testing_support::free_port(), ssh = testing_support::free_port();
        while (ssh == spice) ssh = testing_support::free_port();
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
        ASSERT_NO_FATAL_FAILURE(launch());
    }

    // Starts the program and waits for its window.
    void launch() {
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

    // Asks the window to close, as the window manager's close button does.
    void request_close() { shell(std::string(CLOSE_WINDOW_SCRIPT) + " " + window); }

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

// Closing the window while a shut-down runs asks first, naming the job; left, the machine keeps
// running, and the next run offers to finish the shut-down instead of only showing it running.
TEST_F(RealWindow, CloseWhileAShutDownRunsAsksAndTheNextRunOffersToFinishIt) {
    ASSERT_TRUE(testing_support::eventually([&] { return machine_testing::qemus_running(disk).size() == 1; },
                                            std::chrono::seconds(30)));
    ASSERT_TRUE(testing_support::eventually([&] { return running_glyph(screenshot("before-close"), 0); },
                                            std::chrono::seconds(30)));
    click(1072, 89);  // "⏹  Shut Down" on the rail; the guest, without a system, ignores the request
    request_close();
    // One request: the question comes with the next frame; on a busy machine that can take a while.
    constexpr Rgb AMBER{240, 190, 90};
    Shot asked;
    const bool shown = testing_support::eventually(
        [&] {
            asked = screenshot("close-question");
            return !same(asked.at(600, 4), BG_PANEL) && asked.any(362, 250, 818, 280, AMBER, 6);
        },
        std::chrono::seconds(15));
    ASSERT_FALSE(has_ended(*app)) << "the close waits for the user's answer";
    EXPECT_TRUE(shown) << "the window behind the question dimmed, and the question's heading";

    click(445, 382);  // "Leave Them and Close"
    ASSERT_TRUE(testing_support::eventually([&] { return has_ended(*app); }, std::chrono::seconds(15)));
    EXPECT_EQ(machine_testing::qemus_running(disk).size(), 1u) << "the machine keeps running";
    const auto marker = home / "run" / "vandry" / "qmp" / "alpha.shutting-down";
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_NO_FATAL_FAILURE(launch());
    // "⏹  Finish Shut Down" and, below it on the rail, the amber note that the last run left it.
    EXPECT_TRUE(testing_support::eventually([&] { return screenshot("finish-shut-down").any(975, 105, 1175, 150, AMBER, 6); },
                                            std::chrono::seconds(15)));
}

// The window resized by the user: up, beyond the screen, down to its minimum, below it and back.
// After each resize the window shows what a program started afresh shows at that size, and a
// click on a tab switches the page.

struct Box {
    int x0, y0, x1, y1;
    bool has(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Where two screenshots differ by more than a rounding, outside the boxes that change on their own.
struct Difference {
    int pixels = 0;
    Box bounds{INT_MAX, INT_MAX, -1, -1};
};

Difference differ(const Shot& a, const Shot& b, const std::vector<Box>& changing) {
    Difference d;
    if (a.w != b.w || a.h != b.h) {
        d.pixels = INT_MAX;
        return d;
    }
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            Rgb p = a.at(x, y), q = b.at(x, y);
            if (std::abs(p.r - q.r) <= 8 && std::abs(p.g - q.g) <= 8 && std::abs(p.b - q.b) <= 8) continue;
            if (std::any_of(changing.begin(), changing.end(), [&](const Box& m) { return m.has(x, y); })) continue;
            ++d.pixels;
            d.bounds = {std::min(d.bounds.x0, x), std::min(d.bounds.y0, y), std::max(d.bounds.x1, x + 1),
                        std::max(d.bounds.y1, y + 1)};
        }
    return d;
}

std::string describe(const Difference& d) {
    if (d.pixels == INT_MAX) return "a different size";
    return std::to_string(d.pixels) + " pixels differ, within x " + std::to_string(d.bounds.x0) + ".." +
           std::to_string(d.bounds.x1) + ", y " + std::to_string(d.bounds.y0) + ".." + std::to_string(d.bounds.y1);
}

// What changes by itself in a window w wide: the host badges in the top bar and the machine rows'
// sparklines, which the statistics sampler extends every second.
std::vector<Box> changing_parts(int w) { return {{w - 440, 0, w, 44}, {160, 100, 246, 250}}; }

// Two renders of the same frame: antialiased edges may round apart, nothing more.
constexpr int ROUNDING_PIXELS = 200;

// The regions in the palette where the layout puts them, for a window w × h (of which the shot
// may hold only the part on the screen). Empty when all are; else what is not.
std::string layout_misplaced(const Shot& s, int w, int h) {
    if (!same(s.at(300, 4), BG_PANEL)) return "top bar";
    if (!s.any(14, 8, 40, 40, ACCENT, 4)) return "the logo glyph";
    if (!same(s.at(4, 400), BG_PANEL)) return "machine list";
    if (!s.any(20, 100, 240, 170, BG_SELECTED, 0)) return "the selected machine row";
    if (w <= s.w && !same(s.at(w - 5, 300), BG_PANEL)) return "actions rail";
    if (h <= s.h && !same(s.at(300, h - 4), BG_PANEL)) return "jobs pane";
    return {};
}

// The Performance page's chart insets, where the Overview has none.
bool on_performance(const Shot& s) { return s.any(284, 190, 600, 300, BG_DEEP, 0); }

// One run of the program, on a home folder that may be shared with another run.
struct Program {
    std::optional<platform::Child> child;
    std::string window;

    bool alive() { return child && !has_ended(*child); }
};

class ResizedWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        auto vm = home.path() / "Vandry";
        std::filesystem::create_directories(vm / "profiles");
        // Stopped machines only: nothing on the pages moves but the sampler's lines.
        for (const char* name : {"alpha", "beta"}) {
            ASSERT_NO_FATAL_FAILURE(testing_support::make_qcow2(vm / (std::string(name) + ".qcow2")));
            write_text(vm / "profiles" / (std::string(name) + ".json"),
                       std::string(R"({"name":")") + name + R"(","qcow2_path":")" + (vm / name).string() +
                           R"(.qcow2","ram_mb":1024,"cpus":2,"spice_port":5930,"ssh_host_port":2222,)"
                           R"("notes":"test machine"})");
        }
    }

    // Starts the program and waits for its window. Each program gets a runtime folder of its own:
    // a second one sharing the first's would hand itself over to it and end. The folders' names
    // differ in one digit only, since the Overview shows the monitor socket's path: two windows
    // compared then differ by no more than a glyph's rounding there.
    void start(Program& p, const std::string& name) {
        platform::Command c;
        c.program = VANDRY_BINARY;
        const std::string runtime = "run-" + std::to_string(++runs_ % 10);
        c.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home / runtime).string()}};
        const auto log = testing_support::artifacts_dir() / ("resize-" + name + "-stderr.log");
        c.err = platform::Stdio::to_file(log);
        auto started = platform::spawn(c);
        ASSERT_TRUE(started.ok()) << started.error();
        p.child.emplace(std::move(*started));
        ASSERT_TRUE(testing_support::eventually(
            [&] {
                p.window = shell("xdotool search --onlyvisible --pid " + std::to_string(p.child->id()) + " 2>/dev/null");
                return !p.window.empty();
            },
            std::chrono::seconds(15)))
            << "no window; the program " << (p.alive() ? "runs" : "has ended")
            << ", its standard error: " << testing_support::read_text(log);
        p.window = p.window.substr(0, p.window.find('\n'));
    }

    Shot screenshot(const Program& p, const std::string& name) {
        auto png = testing_support::artifacts_dir() / ("resize-" + name + ".png");
        auto ppm = home.path() / (name + ".ppm");
        std::filesystem::remove(ppm);
        shell("import -window " + p.window + " " + png.string() + " && convert " + png.string() + " " + ppm.string());
        return read_ppm(ppm);
    }

    static void resize(const Program& p, int w, int h) {
        shell("xdotool windowsize " + p.window + " " + std::to_string(w) + " " + std::to_string(h));
    }

    static std::pair<int, int> size_of(const Program& p) {
        const std::string info = shell("xwininfo -id " + p.window);
        auto field = [&](const std::string& name) {
            auto at = info.find(name);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
        };
        return {field("Width:"), field("Height:")};
    }

    // Waits until the program's screenshot matches `expected` outside the parts that change by
    // themselves; the last screenshot taken.
    Shot until_like(Program& p, const std::string& name, const Shot& expected, int w, Difference& last) {
        Shot s;
        testing_support::eventually(
            [&] {
                s = screenshot(p, name);
                last = differ(s, expected, changing_parts(w));
                return last.pixels <= ROUNDING_PIXELS || !p.alive();
            },
            std::chrono::seconds(10));
        return s;
    }

    // Clicks in window coordinates; the pauses keep the press out of the frame of the move.
    static void click(const Program& p, int x, int y) {
        shell("xdotool mousemove --window " + p.window + " " + std::to_string(x) + " " + std::to_string(y) +
              " sleep 0.2 click 1 sleep 0.2 mousemove --window " + p.window + " 1 1");
    }

    bool shows(Program& p, const std::string& name, bool (*page)(const Shot&)) {
        return testing_support::eventually([&] { return page(screenshot(p, name)); }, std::chrono::seconds(5));
    }

    testing_support::TempDir home;
    int runs_ = 0;
};

TEST_F(ResizedWindow, ShowsWhatAFreshWindowOfEachSizeShowsAndTakesClicks) {
    Program app;
    ASSERT_NO_FATAL_FAILURE(start(app, "app"));
    struct Step {
        const char* name;
        int w, h;
    };
    // Up, beyond the 1600 × 1000 screen, down to the minimum, below it (refused) and back.
    const Step steps[] = {{"up", 1300, 850},   {"beyond-screen", 2000, 1300}, {"down", 1000, 700},
                          {"minimum", 900, 600}, {"below-minimum", 1, 1},      {"back", 1180, 780}};
    Shot at_minimum;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        resize(app, step.w, step.h);
        int w = step.w, h = step.h;
        if (step.w < 900) {
            // Below the minimum size the window takes the minimum instead.
            ASSERT_TRUE(testing_support::eventually([&] { return size_of(app) == std::pair{900, 600}; },
                                                    std::chrono::seconds(5)))
                << "the window is " << size_of(app).first << " x " << size_of(app).second;
            w = 900;
            h = 600;
        }
        ASSERT_TRUE(testing_support::eventually([&] { return size_of(app) == std::pair{w, h}; },
                                                std::chrono::seconds(5)));
        ASSERT_TRUE(app.alive()) << "the program ended on the resize";

        // Settled: the layout in place, and two screenshots in a row alike.
        Shot shot, before;
        testing_support::eventually(
            [&] {
                shot = screenshot(app, step.name);
                const bool settled = layout_misplaced(shot, w, h).empty() &&
                                     differ(shot, before, changing_parts(w)).pixels <= ROUNDING_PIXELS;
                before = shot;
                return settled || !app.alive();
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(app.alive());
        EXPECT_EQ(layout_misplaced(shot, w, h), "");
        EXPECT_FALSE(on_performance(shot)) << "the Overview page";
        Difference d;
        if (step.w < 900) {
            d = differ(shot, at_minimum, changing_parts(w));
            EXPECT_LE(d.pixels, ROUNDING_PIXELS) << "against the window at its minimum before: " << describe(d);
        } else {
            // The same home, started afresh and given the size once; compared until it settles.
            Program fresh;
            ASSERT_NO_FATAL_FAILURE(start(fresh, "fresh"));
            resize(fresh, w, h);
            Shot expected = until_like(fresh, std::string("fresh-") + step.name, shot, w, d);
            ASSERT_TRUE(fresh.alive()) << "a fresh program ended on its resize";
            EXPECT_LE(d.pixels, ROUNDING_PIXELS) << "against a fresh window: " << describe(d);
            fresh.child.reset();
            // Uncovered, the window presents whole: that frame must match as well.
            until_like(app, std::string(step.name) + "-uncovered", expected, w, d);
            EXPECT_LE(d.pixels, ROUNDING_PIXELS) << "uncovered: " << describe(d);
        }
        if (w == 900) at_minimum = shot;

        click(app, 395, 105);  // "Performance" in the tab strip
        EXPECT_TRUE(shows(app, std::string(step.name) + "-performance", on_performance)) << "the Performance page";
        click(app, 301, 105);  // "Overview"
        // Drawn in part over the Performance page, the Overview is back as it was.
        until_like(app, std::string(step.name) + "-overview", shot, w, d);
        EXPECT_LE(d.pixels, ROUNDING_PIXELS) << "back on the Overview page: " << describe(d);
        ASSERT_TRUE(app.alive());
    }
}

}  // namespace

namespace {

// Greek and Cyrillic letters draw: two disk paths that differ only in them look different on the
// Overview page (letters the fonts lacked would all be the same replacement mark).
TEST_F(ResizedWindow, GreekAndCyrillicDraw) {
    auto vm = home.path() / "Vandry";
    const std::pair<const char*, const char*> machines[] = {{"alpha", "αβγδ-бвгд"}, {"beta", "ωψχφ-жзий"}};
    for (const auto& [name, folder] : machines)
        write_text(vm / "profiles" / (std::string(name) + ".json"),
                   std::string(R"({"name":")") + name + R"(","qcow2_path":")" + (vm / folder).string() +
                       R"(/disk.qcow2","ram_mb":1024,"cpus":2,"spice_port":5930,"ssh_host_port":2222})");
    Program app;
    ASSERT_NO_FATAL_FAILURE(start(app, "glyphs"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The "Disk image" value of each machine's Configuration card.
    const Box row{370, 248, 720, 266};
    auto disk_row = [&](const std::string& name) {
        Shot s = screenshot(app, name);
        std::vector<Rgb> px;
        for (int y = row.y0; y < row.y1; ++y)
            for (int x = row.x0; x < row.x1; ++x) px.push_back(s.at(x, y));
        EXPECT_TRUE(s.any(row.x0, row.y0, row.x1, row.y1, Rgb{200, 235, 205}, 40)) << name << ": the path is drawn";
        return px;
    };
    auto first = disk_row("glyphs-alpha");
    click(app, 132, 213);  // beta's row
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    auto second = disk_row("glyphs-beta");
    int differing = 0;
    for (std::size_t i = 0; i < first.size(); ++i) differing += !same(first[i], second[i]);
    EXPECT_GT(differing, 100) << "the Greek and Cyrillic letters of the two paths look alike";
}

// Typed into the real window's fields and left by Tab or by a click elsewhere, a value is kept:
// the profile on disk has it. The create form opens clean after Escape, keeps the second port
// typed after Enter added the first, and Enter makes nothing while a port error is on screen.
TEST_F(ResizedWindow, TypedValuesAreKeptWhenTheFieldIsLeft) {
    Program app;
    ASSERT_NO_FATAL_FAILURE(start(app, "fields"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto profiles = home.path() / "Vandry" / "profiles";
    auto x = [&](const std::string& steps) {
        std::string command = steps;
        for (auto at = command.find("@W"); at != std::string::npos; at = command.find("@W", at + app.window.size()))
            command.replace(at, 2, app.window);
        shell("xdotool " + command);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    };
    auto saved = [&](const std::string& machine, const std::string& field) {
        return testing_support::eventually(
            [&] { return testing_support::read_text(profiles / (machine + ".json")).find(field) != std::string::npos; },
            std::chrono::seconds(5));
    };
    auto type_into = [&](int fx, int fy, const std::string& text) {
        x("mousemove --window @W " + std::to_string(fx) + " " + std::to_string(fy) + " sleep 0.3 click 1 sleep 0.3 type --delay 60 " + text);
    };
    // Down to the end of the page, where alpha's Hardware card has its RAM field at y 281 and CPUs at 311.
    x("mousemove --window @W 600 400 click --repeat 10 5");
    type_into(385, 281, "3072");
    x("key Tab");
    EXPECT_TRUE(saved("alpha", "\"ram_mb\": 3072")) << "RAM typed, then Tab";
    x("mousemove --window @W 700 460 sleep 0.3 click 1");
    type_into(385, 311, "1");
    x("mousemove --window @W 700 460 sleep 0.3 click 1");
    EXPECT_TRUE(saved("alpha", "\"cpus\": 1")) << "CPUs typed, then a click elsewhere";
    x("mousemove --window @W 470 281 sleep 0.3 click 1 sleep 0.3 click 1");
    EXPECT_TRUE(saved("alpha", "\"ram_mb\": 4096")) << "two steps of the + button";
    screenshot(app, "fields-hardware");

    x("mousemove --window @W 68 279 sleep 0.3 click 1 sleep 0.5 type --delay 50 testvmalpha");
    x("key Escape");
    x("mousemove --window @W 68 279 sleep 0.3 click 1 sleep 0.5 type --delay 50 two");
    type_into(488, 299, "4");    // disk size
    type_into(488, 239, "600");  // RAM, left by a click on the form's text
    x("mousemove --window @W 700 160 sleep 0.3 click 1");
    type_into(397, 460, "99999");
    x("key Return");
    x("mousemove --window @W 700 160 sleep 0.3 click 1 sleep 0.3 key Return");
    screenshot(app, "fields-create-error");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(std::filesystem::exists(profiles / "two.json")) << "Enter with an error on screen";
    x("mousemove --window @W 397 460 sleep 0.3 click 1 sleep 0.3 key ctrl+a BackSpace sleep 0.2 type --delay 60 4440");
    x("key Return sleep 0.3 type --delay 60 4441");
    x("mousemove --window @W 700 160 sleep 0.3 click 1 sleep 0.3 key Return");
    ASSERT_TRUE(saved("two", "\"ram_mb\": 600")) << "the typed RAM went into the new machine";
    EXPECT_FALSE(std::filesystem::exists(profiles / "testvmalphatwo.json")) << "the form opened clean after Escape";
    const auto two = testing_support::read_text(profiles / "two.json");
    EXPECT_NE(two.find("4440"), std::string::npos) << two;
    EXPECT_NE(two.find("4441"), std::string::npos) << "the port typed after Enter was not lost: " << two;
    EXPECT_TRUE(app.alive());
}

}  // namespace
