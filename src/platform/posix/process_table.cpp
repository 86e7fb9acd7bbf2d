#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

long ticks_per_second() {
    static const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
}

long page_size() {
    static const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? p : 4096;
}

// Seconds since the epoch at which the system booted, from /proc/stat.
std::int64_t boot_time() {
    static const std::int64_t bt = [] {
        std::int64_t value = 0;
        if (FILE* f = std::fopen("/proc/stat", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "btime ", 6) == 0) value = std::strtoll(line + 6, nullptr, 10);
            std::fclose(f);
        }
        return value;
    }();
    return bt;
}

bool read_small_file(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

struct StatFields {
    std::uint64_t cpu_ticks = 0;   // utime + stime
    std::uint64_t start_ticks = 0; // since boot
    std::uint64_t rss_pages = 0;
    char state = '?';
};

// /proc/PID/stat: the command name sits in parentheses and may itself hold spaces and parentheses,
// so fields are counted from the last closing parenthesis.
bool parse_stat(const std::string& text, StatFields& f) {
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = text.c_str() + close + 1;
    // Field 3 (state) is the first after the name; we need 14, 15 (utime, stime), 22 (starttime)
    // and 24 (rss).
    int field = 2;
    std::uint64_t utime = 0, stime = 0;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p) break;
        ++field;
        char* end;
        if (field == 3) f.state = *p;
        else if (field == 14) utime = std::strtoull(p, &end, 10);
        else if (field == 15) stime = std::strtoull(p, &end, 10);
        else if (field == 22) f.start_ticks = std::strtoull(p, &end, 10);
        else if (field == 24) {
            f.rss_pages = std::strtoull(p, &end, 10);
            break;
        }
        while (*p && *p != ' ') ++p;
    }
    f.cpu_ticks = utime + stime;
    return field >= 24;
}

std::vector<std::string> split_cmdline(const std::string& raw) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return args;
}

// none_ever is set when the process has no program and never will: a kernel thread, or a process
// that has exited.
std::optional<std::filesystem::path> read_exe(const char* dir, bool* none_ever = nullptr) {
    char link[64];
    std::snprintf(link, sizeof link, "%s/exe", dir);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target);
    if (none_ever) *none_ever = n < 0 && errno == ENOENT;
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    // A replaced executable reads "/usr/bin/x (deleted)"; that is still the program it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return std::filesystem::path(path);
}

}  // namespace

struct ProcessTable::Cpu {
    struct Prev {
        std::uint64_t cpu_ticks;
        std::uint64_t start_ticks;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<Pid, Prev> prev;

    // CPU use since the previous reading of the same process, in percent of one processor.
    float since(Pid pid, const StatFields& f, std::chrono::steady_clock::time_point now) const {
        auto it = prev.find(pid);
        if (it == prev.end() || it->second.start_ticks != f.start_ticks) return 0;
        double wall = std::chrono::duration<double>(now - it->second.at).count();
        if (wall <= 0 || f.cpu_ticks < it->second.cpu_ticks) return 0;
        return static_cast<float>(static_cast<double>(f.cpu_ticks - it->second.cpu_ticks) /
                                  static_cast<double>(ticks_per_second()) / wall * 100.0);
    }
};

ProcessTable::ProcessTable() : cpu_(std::make_unique<Cpu>()) {}
ProcessTable::~ProcessTable() = default;
ProcessTable::ProcessTable(ProcessTable&&) noexcept = default;
ProcessTable& ProcessTable::operator=(ProcessTable&&) noexcept = default;

namespace {

// Reads one process into info, reusing the command line already known for the same process
// (same start time and executable). False when the process is gone.
bool read_process(Pid pid, ProcessInfo& info, bool known, std::string& scratch, StatFields& f) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "/proc/%u", pid);
    char path[64];
    std::snprintf(path, sizeof path, "%s/stat", dir);
    if (!read_small_file(path, scratch) || !parse_stat(scratch, f)) return false;
    // A zombie has exited; only its parent has not collected it yet.
    if (f.state == 'Z' || f.state == 'X') return false;
    std::int64_t start = boot_time() + static_cast<std::int64_t>(f.start_ticks / static_cast<std::uint64_t>(ticks_per_second()));
    auto exe = read_exe(dir);
    bool same = known && info.start_time_unix == start && info.exe == exe;
    if (!same) {
        std::snprintf(path, sizeof path, "%s/cmdline", dir);
        info.args = read_small_file(path, scratch) ? split_cmdline(scratch) : std::vector<std::string>{};
        info.exe = std::move(exe);
    }
    info.pid = pid;
    info.start_time_unix = start;
    info.rss_bytes = f.rss_pages * static_cast<std::uint64_t>(page_size());
    return true;
}

}  // namespace

void ProcessTable::refresh_all() {
    detail::count_process_table_read();
    DIR* d = ::opendir("/proc");
    if (!d) {
        procs_.clear();
        return;
    }
    auto now = std::chrono::steady_clock::now();
    std::unordered_map<Pid, ProcessInfo> next;
    next.reserve(procs_.size() + 16);
    std::unordered_map<Pid, Cpu::Prev> next_prev;
    next_prev.reserve(procs_.size() + 16);
    std::string scratch;
    while (dirent* e = ::readdir(d)) {
        char* end;
        unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (*end != '\0' || id == 0) continue;
        Pid pid = static_cast<Pid>(id);
        auto old = procs_.find(pid);
        bool known = old != procs_.end();
        ProcessInfo info = known ? std::move(old->second) : ProcessInfo{};
        StatFields f;
        if (!read_process(pid, info, known, scratch, f)) continue;
        info.cpu_percent = cpu_->since(pid, f, now);
        next_prev[pid] = {f.cpu_ticks, f.start_ticks, now};
        next.emplace(pid, std::move(info));
    }
    ::closedir(d);
    procs_ = std::move(next);
    cpu_->prev = std::move(next_prev);
}

bool ProcessTable::refresh_one(Pid pid) {
    auto now = std::chrono::steady_clock::now();
    auto old = procs_.find(pid);
    bool known = old != procs_.end();
    ProcessInfo info = known ? old->second : ProcessInfo{};
    std::string scratch;
    StatFields f;
    if (pid == 0 || !read_process(pid, info, known, scratch, f)) {
        procs_.erase(pid);
        cpu_->prev.erase(pid);
        return false;
    }
    info.cpu_percent = cpu_->since(pid, f, now);
    cpu_->prev[pid] = {f.cpu_ticks, f.start_ticks, now};
    procs_[pid] = std::move(info);
    return true;
}

const ProcessInfo* ProcessTable::find(Pid pid) const {
    auto it = procs_.find(pid);
    return it == procs_.end() ? nullptr : &it->second;
}

// The processes that have no program and never will, by id, with the inode number of their /proc
// entry: a later process with the same id has a new entry. Most of a host's processes are kernel
// threads, so a scan reads the links of the few others only.
struct WithoutProgram {
    std::mutex m;
    std::unordered_map<unsigned long, ino_t> ids;
};
WithoutProgram& without_program() {
    static auto* known = new WithoutProgram;  // used by scans on any thread until the very end
    return *known;
}

std::vector<ProcessInfo> processes_of(const std::filesystem::path& exe) {
    detail::count_process_table_read();
    std::vector<ProcessInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    auto& cache = without_program();
    std::unordered_map<unsigned long, ino_t> before, now;
    {
        std::lock_guard lock(cache.m);
        before = cache.ids;
    }
    now.reserve(before.size());
    std::string scratch;
    while (dirent* e = ::readdir(d)) {
        char* end;
        unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (*end != '\0' || id == 0) continue;
        if (auto it = before.find(id); it != before.end() && it->second == e->d_ino) {
            now.emplace(id, e->d_ino);
            continue;
        }
        char dir[32];
        std::snprintf(dir, sizeof dir, "/proc/%lu", id);
        bool none_ever = false;
        auto target = read_exe(dir, &none_ever);
        if (none_ever) now.emplace(id, e->d_ino);
        if (!target || *target != exe) continue;
        ProcessInfo info;
        StatFields f;
        if (read_process(static_cast<Pid>(id), info, false, scratch, f)) out.push_back(std::move(info));
    }
    ::closedir(d);
    std::lock_guard lock(cache.m);
    cache.ids = std::move(now);
    return out;
}

namespace {

// /proc/meminfo, through a descriptor kept open: the sampler reads it every second, and each open
// would look the path up again.
bool read_meminfo(std::string& out) {
    static const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_small_file("/proc/meminfo", out);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return n == 0 && !out.empty();
}

}  // namespace

HostMemory host_memory() {
    HostMemory m;
    std::string text;
    if (!read_meminfo(text)) return m;
    auto value = [&](std::string_view key) -> std::uint64_t {
        auto at = text.find(key);
        if (at == std::string::npos) return 0;
        return std::strtoull(text.c_str() + at + key.size(), nullptr, 10) * 1024;
    };
    m.total_bytes = value("MemTotal:");
    m.available_bytes = value("MemAvailable:");
    return m;
}

}  // namespace platform
