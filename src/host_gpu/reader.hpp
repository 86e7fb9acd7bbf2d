// The reader task: keeps one PowerShell process streaming counter lines, and starts it again after
// a failure, waiting longer each time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "tasks/task.hpp"

namespace host_gpu {

class GpuState;

inline constexpr std::size_t READ_BUFFER_BYTES = 8192;
inline constexpr std::chrono::seconds FIRST_RESTART_DELAY{5};
inline constexpr std::chrono::seconds MAX_RESTART_DELAY{60};

// The wait after the one just taken: doubled, at most MAX_RESTART_DELAY. Never reset, so a
// reader that keeps failing costs at most one start a minute.
std::chrono::seconds next_restart_delay(std::chrono::seconds current);

// The PowerShell command line of the reader.
platform::Command reader_command();

// Parses the reader's output into the state until it ends; the failure message that ends it.
tasks::Task<std::string> read_stream(std::shared_ptr<GpuState> state, platform::ReadStream out);

// Where the counters come from. System: this platform's own (the PowerShell script on Windows; on
// Linux the amdgpu driver's files or nvidia-smi). PowerShell: the script on any platform, which
// is how its stream is tested here.
enum class Source { System, PowerShell };

struct ReaderOptions {
    std::shared_ptr<GpuState> state;
    Source source = Source::System;
    // The kernel's device folders; empty: tools::sysfs_root().
    std::filesystem::path sysfs_root;
    // The pause between two readings of the amdgpu files; tests shorten it. A watched nvidia-smi
    // that stays silent for SILENT_INTERVALS of these is taken for hung.
    std::chrono::steady_clock::duration sample_interval = std::chrono::seconds(1);
    // How long each restart delay really lasts; tests shrink it. Empty: as asked.
    std::function<std::chrono::steady_clock::duration(std::chrono::seconds)> wait;
    // Tests end their reader with it; the program's reader runs for the life of the process.
    std::shared_ptr<std::atomic<bool>> stop;
};

tasks::Task<void> run_reader(ReaderOptions options);

inline constexpr int SILENT_INTERVALS = 20;
inline constexpr std::string_view STOPPED = "the GPU counter reader was stopped";

// How a stream of lines ended: its end, a failed read (with the error), or a line that the
// caller refused (with the caller's message).
struct LinesEnd {
    enum class Kind { Ended, ReadFailed, Refused };
    Kind kind = Kind::Ended;
    std::string message;
};

// Hands each line of the stream to on_line until the stream ends or on_line returns a message.
tasks::Task<LinesEnd> read_lines(platform::ReadStream out,
                                   std::function<std::optional<std::string>(std::string_view)> on_line);

// One run of each kind of counters, from its start to the failure that ends it.
tasks::Task<std::string> run_powershell(std::shared_ptr<GpuState> state);
tasks::Task<std::string> run_linux_counters(ReaderOptions options);
// The platform's own: run_powershell on Windows, run_linux_counters elsewhere.
tasks::Task<std::string> run_system_counters(ReaderOptions options);

}  // namespace host_gpu
