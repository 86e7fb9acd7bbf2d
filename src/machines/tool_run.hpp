// Running a disk tool whose end is not taken for granted: an image can name a pipe, a device or a
// network address that never answers, and the tool would wait on it for good.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace machines {

// How long qemu-img may take to read what one image says of itself.
inline constexpr std::chrono::seconds EXAMINE_TIME_LIMIT{10};
// That limit, or the shorter one a test set.
std::chrono::steady_clock::duration examine_time_limit();

struct ToolRun {
    platform::ExitStatus status;
    std::string out, err;
    bool timed_out = false;
    bool stopped = false;  // `keep_going` asked to stop
};

// Runs the tool (blocking), both streams read on threads of their own; a child that outlives
// `limit`, or that `keep_going` asks to stop, is killed. It dies with this program too. `on_out`,
// when given, hears standard output instead of `out` keeping it.
common::Result<ToolRun> run_tool(platform::Command cmd, std::optional<std::chrono::steady_clock::duration> limit,
                                 const std::function<void(std::string_view)>& on_out = {},
                                 const std::function<bool()>& keep_going = {});

namespace testing {
// A shorter time limit for qemu-img's look at one image; none restores EXAMINE_TIME_LIMIT.
void set_examine_time_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace machines
