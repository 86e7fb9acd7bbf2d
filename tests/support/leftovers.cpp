// Every test program checks, when its tests are over, that nothing it started runs on. The program
// is made a subreaper before main, so a helper that a started program spawns and abandons (a
// daemon that forks away from its parent, a server's on-demand workers) becomes its child rather
// than init's, and can be found, named and ended here.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

struct Proc {
    pid_t pid;
    char state;
    std::string command;
};

// The whole small file, or nothing: a process can end while it is read.
std::string read_proc(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

std::string command_line(pid_t pid) {
    auto text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) text = "(" + read_proc("/proc/" + std::to_string(pid) + "/comm") + ")";
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::vector<Proc> children() {
    std::vector<Proc> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (auto* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto stat = read_proc(std::string("/proc/") + e->d_name + "/stat");
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so go by the last ')'.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) found.push_back({static_cast<pid_t>(pid), state, command_line(static_cast<pid_t>(pid))});
    }
    ::closedir(dir);
    return found;
}

class LeftoverCheck : public ::testing::Environment {
public:
    void TearDown() override {
        // The tasks of the last test go first: a task's child dies with its handle.
        testing_support::end_tasks();
        std::vector<std::string> named;
        std::set<pid_t> killed;
        // A child already on its way out (its handle was just dropped) gets a moment to finish.
        auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < grace) {
            bool live = false;
            for (const auto& p : children()) {
                if (p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
                else live = true;
            }
            if (!live) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ending one leftover can orphan its own children onto us: go round until none is left.
        for (;;) {
            auto left = children();
            bool live = false;
            for (const auto& p : left) {
                if (p.state == 'Z') {
                    ::waitpid(p.pid, nullptr, WNOHANG);
                    continue;
                }
                live = true;
                if (killed.insert(p.pid).second) named.push_back(std::to_string(p.pid) + " " + p.command);
                ::kill(p.pid, SIGKILL);
            }
            if (!live && left.empty()) break;
            if (std::chrono::steady_clock::now() > deadline) {
                named.push_back("(and more still there after 10 s)");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string list;
        for (const auto& n : named) list += "\n  " + n;
        if (!named.empty()) ADD_FAILURE() << "processes left running when the tests ended (now killed):" << list;
    }
};

// Before main, while this process has one thread: helpers orphaned later are ours to find.
const bool g_registered = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::AddGlobalTestEnvironment(new LeftoverCheck);
    return true;
}();

}  // namespace
