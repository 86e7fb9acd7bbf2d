// The host's process table: executable, arguments, start time, CPU use between refreshes and
// resident memory of every process; and the host's memory totals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process.hpp"

namespace platform {

struct ProcessInfo {
    Pid pid = 0;
    std::optional<std::filesystem::path> exe;  // none when the system will not tell
    std::vector<std::string> args;             // the command line, program name first
    std::int64_t start_time_unix = 0;          // seconds since 1970-01-01 UTC
    std::uint64_t rss_bytes = 0;
    float cpu_percent = 0;  // of one logical processor, summed over threads, since the last refresh
};

class ProcessTable {
public:
    ProcessTable();
    ~ProcessTable();
    ProcessTable(ProcessTable&&) noexcept;
    ProcessTable& operator=(ProcessTable&&) noexcept;

    // Re-reads every process; processes that have exited are dropped.
    void refresh_all();
    // Re-reads one process (drops it when it is gone); true when it is present.
    bool refresh_one(Pid pid);

    const ProcessInfo* find(Pid pid) const;
    const std::unordered_map<Pid, ProcessInfo>& all() const { return procs_; }

private:
    struct Cpu;
    std::unordered_map<Pid, ProcessInfo> procs_;
    std::unique_ptr<Cpu> cpu_;
};

// Every process running that executable, read in full. The other processes are only glanced at
// (POSIX: one link read each), which costs a fraction of a whole-table refresh.
std::vector<ProcessInfo> processes_of(const std::filesystem::path& exe);

// How many whole reads of the process table (refresh_all, processes_of) this process has made:
// the figure that must not grow with the number of machines watched.
std::uint64_t process_table_reads();
namespace detail {
void count_process_table_read();
}

struct HostMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

HostMemory host_memory();

}  // namespace platform
