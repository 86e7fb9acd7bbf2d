/*
 * Runs a child process with no input and gathers its output, under an optional deadline and a stop
 * check from the caller. The calling thread polls while one thread drains standard output and
 * another standard error. All three share `ran`, so both readers are joined before it is returned.
 * The end of standard output, not the child's exit, ends the polling.
 */
#include "machines/tool_run.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace machines {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto STOP_POLL = std::chrono::milliseconds(50);

std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_limit;

}  // namespace

Clock::duration examine_time_limit() {
    std::lock_guard lock(g_limit_mutex);
    if (g_limit) return *g_limit;
    return EXAMINE_TIME_LIMIT;
}

common::Result<ToolRun> run_tool(platform::Command cmd, std::optional<Clock::duration> limit,
                                 const std::function<void(std::string_view)>& on_out,
                                 const std::function<bool()>& keep_going) {
    cmd.in = platform::Stdio::null();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::pipe();
    cmd.die_with_parent = true;
    cmd.kill_on_drop = true;
    auto child = platform::spawn(cmd);
    if (!child) return std::move(child).take_error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ToolRun ran;
    std::mutex m;
    std::condition_variable cv;
    // Without a stream there is no reader to set this, so it starts out true and the polling loop
    // is skipped.
    bool out_ended = !out;
    std::thread out_reader, err_reader;
    if (out)
        out_reader = std::thread([&, stream = std::move(*out)]() mutable {
            char buf[4096];
            for (;;) {
                auto n = stream.read(buf, sizeof buf);
                if (!n || *n == 0) break;
                // Called on the reader thread with chunks of up to 4096 bytes, which can end in
                // the middle of a line.
                if (on_out) on_out({buf, *n});
                else ran.out.append(buf, *n);
            }
            std::lock_guard lock(m);
            out_ended = true;
            cv.notify_all();
        });
    if (err)
        err_reader = std::thread([&, stream = std::move(*err)]() mutable {
            if (auto text = platform::read_all(stream)) ran.err = std::move(*text);
        });
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    {
        std::unique_lock lock(m);
        while (!out_ended) {
            cv.wait_for(lock, STOP_POLL);
            // The child is terminated once; after that the loop only waits for the reader to reach
            // the end of the pipe, and the first reason stands.
            if (ran.timed_out || ran.stopped) continue;
            if (Clock::now() >= deadline) ran.timed_out = true;
            else if (keep_going && !keep_going()) ran.stopped = true;
            if (ran.timed_out || ran.stopped) (void)child->terminate();
        }
    }
    auto status = child->wait();
    out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    if (!status) return std::move(status).take_error();
    ran.status = *status;
    return ran;
}

namespace testing {
void set_examine_time_limit(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_limit_mutex);
    g_limit = limit;
}
}  // namespace testing

}  // namespace machines
