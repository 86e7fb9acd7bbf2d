// One run of the Linux counters: find the adapter, then read the amdgpu files once a second or
// follow nvidia-smi's query loop, until something fails.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "host_gpu/linux_counters.hpp"
#include "host_gpu/reader.hpp"
#include "host_gpu/state.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"

namespace host_gpu {
namespace {

bool stopped(const ReaderOptions& o) { return o.stop && o.stop->load(); }

void record(GpuState& state, const std::string& name, const CounterReading& r) {
    state.set_adapter(name, r.total_vram_bytes);
    state.push_sample(r.sample);
}

tasks::Task<std::string> run_amdgpu(Adapter adapter, ReaderOptions o) {
    // Read here rather than on the blocking pool: these are the driver's own figures, made in
    // microseconds, and the hand-over to a pool thread and back cost more than the reading.
    AmdgpuFiles files(adapter.device);
    for (;;) {
        auto got = files.read();
        if (!got) co_return got.error();
        record(*o.state, adapter.name, *got);
        if (stopped(o)) co_return std::string(STOPPED);
        auto pause = tasks::sleep_for(o.sample_interval);
        co_await std::move(pause);
        if (stopped(o)) co_return std::string(STOPPED);
    }
}

// Shared by the line reader and the watchdog that ends an nvidia-smi gone silent (or a stopped
// reader's), since a blocking read only returns when the process writes or ends.
struct Watch {
    std::mutex m;
    std::optional<platform::Child> child;
    std::chrono::steady_clock::time_point last_line = std::chrono::steady_clock::now();
    bool over = false;
    std::string why;  // set when the watchdog ended the process
};

tasks::Task<void> watch_nvidia_smi(std::shared_ptr<Watch> w, ReaderOptions o) {
    const auto limit = o.sample_interval * SILENT_INTERVALS;
    for (;;) {
        auto pause = tasks::sleep_for(o.sample_interval);
        co_await std::move(pause);
        std::lock_guard lock(w->m);
        if (w->over) co_return;
        if (stopped(o)) w->why = STOPPED;
        else if (std::chrono::steady_clock::now() - w->last_line > limit)
            w->why = common::fill("nvidia-smi printed nothing for {} seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        else continue;
        w->child.reset();  // kills it, which ends its output and so the read
        co_return;
    }
}

tasks::Task<std::string> run_nvidia_smi(Adapter adapter, ReaderOptions o) {
    // Started from this worker thread, which lives as long as the runtime: the child is tied to
    // the thread that started it and must not die with a short-lived pool thread.
    auto child = platform::spawn(nvidia_smi_command(adapter));
    if (!child) co_return common::fill("could not start {}: {}", tools::file_name(tools::Tool::NvidiaSmi), child.error());
    auto out = child->take_stdout();
    if (!out) co_return std::string("nvidia-smi produced no output stream");
    auto watch = std::make_shared<Watch>();
    watch->child.emplace(std::move(*child));
    tasks::spawn(watch_nvidia_smi(watch, o));
    auto state = o.state;
    auto lines = read_lines(std::move(*out), [state, watch, name = adapter.name](std::string_view line) {
        auto parsed = parse_nvidia_line(common::utf8_lossy(line));
        if (!parsed) return std::optional<std::string>(parsed.error());
        if (*parsed) record(*state, (*parsed)->name, (*parsed)->reading);
        std::lock_guard lock(watch->m);
        watch->last_line = std::chrono::steady_clock::now();
        return std::optional<std::string>();
    });
    auto end = co_await std::move(lines);
    std::lock_guard lock(watch->m);
    watch->over = true;
    watch->child.reset();  // kills it if it still runs
    if (!watch->why.empty()) co_return watch->why;
    switch (end.kind) {
        case LinesEnd::Kind::Ended: co_return std::string("nvidia-smi exited unexpectedly");
        case LinesEnd::Kind::ReadFailed: co_return common::fill("nvidia-smi output failed: {}", end.message);
        case LinesEnd::Kind::Refused: break;
    }
    co_return end.message;
}

}  // namespace

tasks::Task<std::string> run_linux_counters(ReaderOptions options) {
    auto root = options.sysfs_root.empty() ? tools::sysfs_root() : options.sysfs_root;
    auto work = [root] { return find_adapter(root); };
    auto find = tasks::run_blocking(std::move(work));
    auto found = co_await std::move(find);
    if (!found) co_return common::fill("GPU counter read failed: {}", found.error());
    if (!*found) co_return found->error();
    Adapter adapter = std::move(**found);
    if (adapter.driver == "amdgpu") {
        auto run = run_amdgpu(std::move(adapter), std::move(options));
        co_return co_await std::move(run);
    }
    if (adapter.driver == "nvidia") {
        // Named from the device's files until nvidia-smi gives the board's own name.
        options.state->set_adapter(adapter.name, options.state->current().total_vram_bytes);
        auto run = run_nvidia_smi(std::move(adapter), std::move(options));
        co_return co_await std::move(run);
    }
    co_return no_counters_message(adapter);
}

}  // namespace host_gpu
