// Click → outcome drawn, against the job's own end, from outside on the X server named by DISPLAY.
// The program runs on HOME (its first machine's disk holding some data, as bench/measure-click
// prepares it); each round clicks "Backup Disk" in the actions rail, watches the backups folder for
// the copy's last file event (the job's own end, as near as can be seen from outside) and the jobs
// pane for one more accent-green ✔. Rounds are a few seconds apart, so every click meets an idle
// window. Prints the medians: click → copy done, click → ✔ drawn, and ✔ drawn − copy done.
//   bench_click_outcome BINARY HOME [ROUNDS] [X Y]
// X Y: the button's place in the window (the default fits the window's first size).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Pixels of the accent green (the ✔ of a job that succeeded) in the jobs pane, the bottom 150 px.
long accent_pixels(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.height < 200) return -1;
    XImage* img = XGetImage(d, w, 0, a.height - 150, static_cast<unsigned>(std::min(a.width, 80)), 150, AllPlanes,
                            ZPixmap);
    if (!img) return -1;
    long n = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            unsigned long px = XGetPixel(img, x, y);
            const int r = static_cast<int>((px >> 16) & 0xff), g = static_cast<int>((px >> 8) & 0xff),
                      b = static_cast<int>(px & 0xff);
            n += r < 60 && g > 150 && b > 50 && b < 150;  // the ✔, antialiased edges and all
        }
    XDestroyImage(img);
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BINARY HOME [ROUNDS] [X Y]\n", argv[0]);
        return 2;
    }
    const std::string binary = argv[1], home = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const int bx = argc > 5 ? std::atoi(argv[4]) : 1083, by = argc > 5 ? std::atoi(argv[5]) : 274;
    const auto backups = std::filesystem::path(home) / "Vandry" / "backups";
    std::filesystem::create_directories(backups);

    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XSetErrorHandler(ignore_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Window win = 0;
    for (auto until = Clock::now() + std::chrono::seconds(20); !win && Clock::now() < until;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && !ev.xmap.override_redirect) win = ev.xmap.window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> to_end, to_drawn, lag;
    if (win) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // settled and idle
        const std::string move = "xdotool mousemove --window " + std::to_string(win) + " " + std::to_string(bx) + " " +
                                 std::to_string(by);
        for (int r = 0; r < rounds; ++r) {
            const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            inotify_add_watch(fd, backups.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE);
            (void)std::system(move.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the hover's frames are over
            const long before = accent_pixels(d, win);
            const auto click = Clock::now();
            (void)std::system("xdotool click 1");
            Clock::time_point last_event{}, drawn{};
            for (auto until = click + std::chrono::seconds(30); Clock::now() < until;) {
                alignas(inotify_event) char buf[4096];
                while (read(fd, buf, sizeof buf) > 0) last_event = Clock::now();
                if (accent_pixels(d, win) > before + 3) {
                    drawn = Clock::now();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            alignas(inotify_event) char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
            if (drawn != Clock::time_point{} && last_event != Clock::time_point{}) {
                to_end.push_back(ms(click, last_event));
                to_drawn.push_back(ms(click, drawn));
                lag.push_back(ms(last_event, drawn));
                std::fprintf(stderr, "round %d: copy done %.0f ms, drawn %.0f ms after the click\n", r + 1,
                             to_end.back(), to_drawn.back());
            } else {
                std::fprintf(stderr, "round %d: no outcome seen\n", r + 1);
            }
            (void)std::system("xdotool mousemove 1 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    XCloseDisplay(d);
    std::printf("click_to_copy_done: %.0f ms\nclick_to_outcome_drawn: %.0f ms\noutcome_drawn_after_copy: %.0f ms\n",
                median(to_end), median(to_drawn), median(lag));
    return to_drawn.empty() ? 1 : 0;
}
