// The reader task: keeps one PowerShell process streaming counter lines, and starts it again after
// a failure, waiting longer each time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

struct ReaderOptions {
    std::shared_ptr<GpuState> state;
    // How long each restart delay really lasts; tests shrink it. Empty: as asked.
    std::function<std::chrono::steady_clock::duration(std::chrono::seconds)> wait;
    // Tests end their reader with it; the program's reader runs for the life of the process.
    std::shared_ptr<std::atomic<bool>> stop;
};

tasks::Task<void> run_reader(ReaderOptions options);

}  // namespace host_gpu
