// Every test program checks, when its tests are over, that nothing it started runs on. The program
// is made a subreaper before main, so a helper that a started program spawns and abandons (a
// daemon that forks away from its parent, a server's on-demand workers) becomes its child rather
// than init's, and can be found, named and ended here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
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
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
