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

// Hands every complete line in `pending` to on_line and keeps the unfinished tail; the first
// message on_line returns, if any.
std::optional<std::string> take_complete_lines(
    std::string& pending, const std::function<std::optional<std::string>(std::string_view)>& on_line) {
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        if (auto refused = on_line(std::string_view(pending).substr(start, nl - start))) return refused;
        start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > MAX_LINE_BYTES) pending.clear();
    return std::nullopt;
}

bool stopped(const ReaderOptions& o) { return o.stop && o.stop->load(); }

ReaderState unavailable(std::string message) { return {ReaderState::Kind::Unavailable, std::move(message)}; }

}  // namespace

tasks::Task<std::string> run_powershell(std::shared_ptr<GpuState> state) {
    // Started from this worker thread, which lives as long as the runtime: the child is tied to
    // the thread that started it and must not die with a short-lived pool thread.
    auto child = platform::spawn(reader_command());
    if (!child) co_return common::fill("could not start the GPU counter reader: {}", child.error());
    auto out = child->take_stdout();
    if (!out) co_return std::string("GPU counter reader produced no output stream");
    auto reading = read_stream(std::move(state), std::move(*out));
    co_return co_await std::move(reading);  // dropping the child then kills it if it still runs
}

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

tasks::Task<LinesEnd> read_lines(platform::ReadStream out,
                                   std::function<std::optional<std::string>(std::string_view)> on_line) {
    auto pipe = std::make_shared<Pipe>();
    pipe->stream = std::move(out);
    std::string pending;
    for (;;) {
        auto read = tasks::run_blocking([pipe] { return pipe->stream.read(pipe->buf.data(), pipe->buf.size()); });
        auto got = co_await std::move(read);
        if (!got) co_return LinesEnd{LinesEnd::Kind::ReadFailed, got.error()};
        if (!*got) co_return LinesEnd{LinesEnd::Kind::ReadFailed, got->error()};
        std::size_t n = **got;
        if (n == 0) {
            if (!pending.empty())
                if (auto refused = on_line(pending)) co_return LinesEnd{LinesEnd::Kind::Refused, std::move(*refused)};
            co_return LinesEnd{};
        }
        pending.append(pipe->buf.data(), n);
        if (auto refused = take_complete_lines(pending, on_line))
            co_return LinesEnd{LinesEnd::Kind::Refused, std::move(*refused)};
    }
}

tasks::Task<std::string> read_stream(std::shared_ptr<GpuState> state, platform::ReadStream out) {
    auto any = std::make_shared<bool>(false);
    auto lines = read_lines(std::move(out), [state, any](std::string_view line) -> std::optional<std::string> {
        *any = true;
        apply_text(*state, line);
        return std::nullopt;
    });
    auto end = co_await std::move(lines);
    if (end.kind == LinesEnd::Kind::ReadFailed) co_return common::fill("GPU counter stream failed: {}", end.message);
    // Ending before a single line: PowerShell could not read the counters at all, or not start its script.
    if (!*any) co_return std::string("PowerShell ended without printing any GPU counter");
    co_return std::string("the GPU counter reader exited unexpectedly");
}

tasks::Task<void> run_reader(ReaderOptions options) {
    auto delay = FIRST_RESTART_DELAY;
    for (;;) {
        auto run = options.source == Source::PowerShell ? run_powershell(options.state) : run_system_counters(options);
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
