#include "host_gpu/reader.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.hpp"
#include "host_gpu/line_protocol.hpp"
#include "host_gpu/state.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"

namespace host_gpu {
namespace {

// A line this long is no counter line; dropping it keeps a runaway writer from growing memory.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// Shared with the blocking read, which may still be under way if this task is torn down.
struct Pipe {
    platform::ReadStream stream;
    std::array<char, READ_BUFFER_BYTES> buf{};
};

void apply_text(GpuState& state, std::string_view line) {
    apply_line(state, parse_line(common::utf8_lossy(line)));
}

// Applies every complete line in `pending` and keeps the unfinished tail.
void apply_complete_lines(GpuState& state, std::string& pending) {
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        apply_text(state, std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > MAX_LINE_BYTES) pending.clear();
}

bool stopped(const ReaderOptions& o) { return o.stop && o.stop->load(); }

ReaderState unavailable(std::string message) { return {ReaderState::Kind::Unavailable, std::move(message)}; }

// One run of the PowerShell process, from its start to the failure that ends it.
tasks::Task<std::string> run_once(std::shared_ptr<GpuState> state) {
    // Started from this worker thread, which lives as long as the runtime: the child is tied to
    // the thread that started it and must not die with a short-lived pool thread.
    auto child = platform::spawn(reader_command());
    if (!child) co_return common::fill("could not start the GPU counter reader: {}", child.error());
    auto out = child->take_stdout();
    if (!out) co_return std::string("GPU counter reader produced no output stream");
    auto reading = read_stream(std::move(state), std::move(*out));
    co_return co_await std::move(reading);  // dropping the child then kills it if it still runs
}

}  // namespace

std::chrono::seconds next_restart_delay(std::chrono::seconds current) {
    return std::min(current * 2, MAX_RESTART_DELAY);
}

platform::Command reader_command() {
    platform::Command cmd;
    cmd.program = vm_profile::powershell_exe_path();
    cmd.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(counter_script())};
    cmd.in = platform::Stdio::null();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::null();
    cmd.kill_on_drop = true;
    cmd.die_with_parent = true;
    return cmd;
}

tasks::Task<std::string> read_stream(std::shared_ptr<GpuState> state, platform::ReadStream out) {
    auto pipe = std::make_shared<Pipe>();
    pipe->stream = std::move(out);
    std::string pending;
    for (;;) {
        auto read = tasks::run_blocking([pipe] { return pipe->stream.read(pipe->buf.data(), pipe->buf.size()); });
        auto got = co_await std::move(read);
        if (!got) co_return common::fill("GPU counter stream failed: {}", got.error());
        if (!*got) co_return common::fill("GPU counter stream failed: {}", got->error());
        std::size_t n = **got;
        if (n == 0) {
            if (!pending.empty()) apply_text(*state, pending);
            co_return std::string("the GPU counter reader exited unexpectedly");
        }
        pending.append(pipe->buf.data(), n);
        apply_complete_lines(*state, pending);
    }
}

tasks::Task<void> run_reader(ReaderOptions options) {
    auto delay = FIRST_RESTART_DELAY;
    for (;;) {
        auto run = run_once(options.state);
        auto failure = co_await std::move(run);
        options.state->set_reader_state(unavailable(std::move(failure)));
        if (stopped(options)) co_return;
        auto pause = tasks::sleep_for(options.wait ? options.wait(delay) : delay);
        co_await std::move(pause);
        delay = next_restart_delay(delay);
        if (stopped(options)) co_return;
        options.state->set_reader_state({});
    }
}

}  // namespace host_gpu
