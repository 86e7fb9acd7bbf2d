// The process table from the system-wide process list; paths and command lines from each
// process's own handle.
#include "platform/process_table.hpp"

#include "platform/win32/win.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace platform {
namespace {

using win::Handle;

// One process as the system-wide process list reports it.
struct Entry {
    Pid pid = 0;
    std::int64_t start_unix = 0;
    std::uint64_t created = 0;  // identifies this process among others that reuse its id
    std::uint64_t cpu = 0;      // user plus kernel, 100-nanosecond ticks
    std::uint64_t working_set = 0;
};

// CreateTime counts 100-nanosecond ticks since 1601.
std::uint64_t quad(LARGE_INTEGER v) { return static_cast<std::uint64_t>(v.QuadPart); }

// Every running process with its times and working set in one system call, as Task Manager
// reads them; per-process time queries are not reliable for other processes everywhere.
std::vector<Entry> snapshot() {
    std::vector<Entry> out;
    std::vector<char> buf(1 << 18);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS st = ::NtQuerySystemInformation(SystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        if (st == static_cast<NTSTATUS>(0xC0000004L) && buf.size() < (64u << 20)) {  // STATUS_INFO_LENGTH_MISMATCH
            buf.resize(std::max<std::size_t>(needed + (1 << 16), buf.size() * 2));
            continue;
        }
        if (st < 0) return out;
        break;
    }
    for (std::size_t at = 0;;) {
        const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + at);
        Pid pid = static_cast<Pid>(reinterpret_cast<std::uintptr_t>(p->UniqueProcessId));
        if (pid != 0) {
            std::uint64_t created = quad(p->CreateTime);
            out.push_back({pid, static_cast<std::int64_t>(created / 10'000'000ULL) - 11'644'473'600LL, created,
                           quad(p->UserTime) + quad(p->KernelTime), p->VirtualMemoryCounters.WorkingSetSize});
        }
        if (p->NextEntryOffset == 0) return out;
        at += p->NextEntryOffset;
    }
}

Handle open_process(Pid pid) {
    return Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
}

std::optional<std::filesystem::path> image_path(HANDLE process) {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = static_cast<DWORD>(buf.size());
        if (::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return std::filesystem::path(std::wstring(buf.data(), n));
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// Windows 8.1 and later answer directly.
std::optional<std::wstring> command_line_query(HANDLE process) {
    constexpr auto COMMAND_LINE_INFORMATION = static_cast<PROCESSINFOCLASS>(60);
    ULONG size = 0;
    ::NtQueryInformationProcess(process, COMMAND_LINE_INFORMATION, nullptr, 0, &size);
    if (size < sizeof(UNICODE_STRING)) return std::nullopt;
    std::vector<char> buf(size);
    if (::NtQueryInformationProcess(process, COMMAND_LINE_INFORMATION, buf.data(), size, &size) < 0) return std::nullopt;
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// Elsewhere the line is read from the process's own parameter block.
std::optional<std::wstring> command_line_from_peb(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic{};
    if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        !basic.PebBaseAddress)
        return std::nullopt;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS params{};
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !::ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, nullptr))
        return std::nullopt;
    std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !::ReadProcessMemory(process, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, nullptr))
        return std::nullopt;
    return line;
}

// The command line split as the C runtime splits it.
std::vector<std::string> command_line_of(HANDLE process) {
    std::vector<std::string> args;
    auto line = command_line_query(process);
    if (!line) line = command_line_from_peb(process);
    if (!line || line->empty()) return args;
    int argc = 0;
    if (wchar_t** argv = ::CommandLineToArgvW(line->c_str(), &argc)) {
        for (int i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));
        ::LocalFree(argv);
    }
    return args;
}

// Fills info from the list entry; the path and command line are read only for a process not seen
// before (a new start time), since they never change.
void fill(const Entry& e, ProcessInfo& info, bool known) {
    if (!known || info.start_time_unix != e.start_unix) {
        Handle h = open_process(e.pid);
        info.exe = h ? image_path(h.get()) : std::nullopt;
        info.args = h ? command_line_of(h.get()) : std::vector<std::string>{};
    }
    info.pid = e.pid;
    info.start_time_unix = e.start_unix;
    info.rss_bytes = e.working_set;
}

// Paths on Windows name the same file whatever their letter case.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto& x = a.native();
    const auto& y = b.native();
    return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

struct ProcessTable::Cpu {
    struct Prev {
        std::uint64_t cpu;
        std::uint64_t created;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<Pid, Prev> prev;

    // CPU use since the previous reading of the same process, in percent of one processor.
    float since(Pid pid, const Entry& t, std::chrono::steady_clock::time_point now) const {
        auto it = prev.find(pid);
        if (it == prev.end() || it->second.created != t.created) return 0;
        double wall = std::chrono::duration<double>(now - it->second.at).count();
        if (wall <= 0 || t.cpu < it->second.cpu) return 0;
        return static_cast<float>(static_cast<double>(t.cpu - it->second.cpu) / 1e7 / wall * 100.0);
    }
};

ProcessTable::ProcessTable() : cpu_(std::make_unique<Cpu>()) {}
ProcessTable::~ProcessTable() = default;
ProcessTable::ProcessTable(ProcessTable&&) noexcept = default;
ProcessTable& ProcessTable::operator=(ProcessTable&&) noexcept = default;

void ProcessTable::refresh_all() {
    detail::count_process_table_read();
    auto now = std::chrono::steady_clock::now();
    std::unordered_map<Pid, ProcessInfo> next;
    std::unordered_map<Pid, Cpu::Prev> next_prev;
    for (const Entry& e : snapshot()) {
        auto old = procs_.find(e.pid);
        bool known = old != procs_.end();
        ProcessInfo info = known ? std::move(old->second) : ProcessInfo{};
        fill(e, info, known);
        info.cpu_percent = cpu_->since(e.pid, e, now);
        next_prev[e.pid] = {e.cpu, e.created, now};
        next.emplace(e.pid, std::move(info));
    }
    procs_ = std::move(next);
    cpu_->prev = std::move(next_prev);
}

bool ProcessTable::refresh_one(Pid pid) {
    auto now = std::chrono::steady_clock::now();
    auto list = snapshot();
    auto e = std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.pid == pid; });
    if (pid == 0 || e == list.end()) {
        procs_.erase(pid);
        cpu_->prev.erase(pid);
        return false;
    }
    auto old = procs_.find(pid);
    bool known = old != procs_.end();
    ProcessInfo info = known ? old->second : ProcessInfo{};
    fill(*e, info, known);
    info.cpu_percent = cpu_->since(pid, *e, now);
    cpu_->prev[pid] = {e->cpu, e->created, now};
    procs_[pid] = std::move(info);
    return true;
}

const ProcessInfo* ProcessTable::find(Pid pid) const {
    auto it = procs_.find(pid);
    return it == procs_.end() ? nullptr : &it->second;
}

// Only the image path is read from the others: one open and one query each.
std::vector<ProcessInfo> processes_of(const std::filesystem::path& exe) {
    detail::count_process_table_read();
    std::vector<ProcessInfo> out;
    for (const Entry& e : snapshot()) {
        Handle h = open_process(e.pid);
        auto image = h ? image_path(h.get()) : std::nullopt;
        if (!image || !same_path(*image, exe)) continue;
        ProcessInfo info;
        fill(e, info, false);
        out.push_back(std::move(info));
    }
    return out;
}

HostMemory host_memory() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m)) return {};
    return {m.ullTotalPhys, m.ullAvailPhys};
}

}  // namespace platform
