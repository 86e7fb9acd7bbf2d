// The window's start from outside, on the X server named by DISPLAY (started with -br, so that an
// unpainted window is black): from launch to the first
// mapped window, to its first painted pixels (anything but black), and to the moment the machine
// list stops changing (its strip, left, below the top bar, compared frame by frame until it has
// stayed the same for a second). Several rounds, medians printed.
//   bench_first_paint BINARY HOME [ROUNDS]
// HOME is the home folder the program runs with (bench/measure-idle prepares one); its runtime
// folder is HOME/run. With VANDRY_START_TRACE set, the program's start-up steps are printed too.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Round {
    double map = -1, paint = -1, settled = -1;
};

pid_t launch(const std::string& binary, const std::string& home) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        // Asked for, the program prints its own start-up steps against this moment.
        if (getenv("VANDRY_START_TRACE")) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
            setenv("VANDRY_START_TRACE", std::to_string(ns.count()).c_str(), 1);
        }
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A hash of the area's pixels; none when it cannot be read.
std::optional<std::size_t> area_hash(Display* d, Window w, int x, int y, unsigned width, unsigned height,
                                     bool* all_black) {
    XImage* img = XGetImage(d, w, x, y, width, height, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::size_t h = 1469598103934665603ull;
    bool black = true;
    for (unsigned row = 0; row < height; ++row)
        for (unsigned col = 0; col < width; ++col) {
            unsigned long px = XGetPixel(img, static_cast<int>(col), static_cast<int>(row)) & 0xffffff;
            black = black && px == 0;
            h = (h ^ px) * 1099511628211ull;
        }
    XDestroyImage(img);
    if (all_black) *all_black = black;
    return h;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

Round one_round(const std::string& binary, const std::string& home) {
    Round r;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return r;
    XSetErrorHandler(ignore_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    const auto t0 = Clock::now();
    const pid_t pid = launch(binary, home);
    Window win = 0;
    const auto deadline = t0 + std::chrono::seconds(20);
    while (!win && Clock::now() < deadline) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && !ev.xmap.override_redirect && !win) {
                win = ev.xmap.window;
                r.map = ms(t0, Clock::now());
            }
        }
        if (!win) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (win) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, win, &a);
        // First paint: the window's middle row is no longer all black.
        while (Clock::now() < deadline) {
            bool black = true;
            if (area_hash(d, win, 0, a.height / 2, static_cast<unsigned>(a.width), 1, &black) && !black) {
                r.paint = ms(t0, Clock::now());
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The machine list's strip: left 240 px, from 80 px down.
        const unsigned sw = static_cast<unsigned>(std::min(240, a.width));
        const unsigned sh = static_cast<unsigned>(std::max(1, a.height - 80));
        std::optional<std::size_t> last;
        auto changed_at = Clock::now();
        while (Clock::now() < deadline && Clock::now() - changed_at < std::chrono::seconds(1)) {
            auto h = area_hash(d, win, 0, 80, sw, sh, nullptr);
            if (h != last) {
                last = h;
                changed_at = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.settled = ms(t0, changed_at);
    }
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    XCloseDisplay(d);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BINARY HOME [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<double> maps, paints, settles;
    for (int i = 0; i < rounds; ++i) {
        Round r = one_round(argv[1], argv[2]);
        std::fprintf(stderr, "round %d: mapped %.0f ms, painted %.0f ms, list settled %.0f ms\n", i + 1, r.map,
                     r.paint, r.settled);
        if (r.map >= 0) maps.push_back(r.map);
        if (r.paint >= 0) paints.push_back(r.paint);
        if (r.settled >= 0) settles.push_back(r.settled);
    }
    std::printf("first_window: %.0f ms\nfirst_paint: %.0f ms\nlist_settled: %.0f ms\n", median(maps), median(paints),
                median(settles));
    return maps.empty() ? 1 : 0;
}
