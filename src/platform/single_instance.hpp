// One running copy per user: a lock that the system drops with the process holding it, so a copy
// that was killed never blocks the next start, and a local channel beside it on which a later copy
// hands the running one a request. Both live in a private folder the caller has made.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace platform {

// The claim on a folder, held while the object lives (or until the process ends, however it ends).
class InstanceLock {
public:
    // Takes the lock file in the folder. None when a live process already holds it.
    static common::Result<std::optional<InstanceLock>> try_take(const std::filesystem::path& dir);
    InstanceLock(InstanceLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    InstanceLock& operator=(InstanceLock&& o) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(std::intptr_t h) : h_(h) {}
    std::intptr_t h_ = -1;
};

// The running copy's end of the channel. Only the lock's holder opens it: whatever a killed
// holder left behind is cleared first.
class InstanceInbox {
public:
    struct State;
    static common::Result<InstanceInbox> open(const std::filesystem::path& dir);
    InstanceInbox(InstanceInbox&&) noexcept;
    InstanceInbox& operator=(InstanceInbox&&) noexcept;
    ~InstanceInbox();

    // What a request is answered: one line, without its line break, of at most MAX_ANSWER bytes.
    using Answer = std::function<std::string(const std::string& request)>;
    // Waits for the next request: one line of at most `max` bytes, line break removed, answered
    // with what `answer` makes of it ("ok" without one). Longer, unfinished or slow requests are
    // dropped unanswered and the wait goes on. Fails once close was called.
    common::Result<std::string> next(std::size_t max, const Answer& answer = {});
    // Ends a pending or later next(); may be called from any thread.
    void close();

private:
    explicit InstanceInbox(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The longest answer line a running copy gives.
inline constexpr std::size_t MAX_ANSWER = 2000;

// A later copy's side: delivers one request line (line break included) to the running copy and
// waits, at most `timeout` for each step, for its answer: that line without its line break.
common::Result<std::string> send_to_instance(const std::filesystem::path& dir, std::string_view line,
                                             std::chrono::milliseconds timeout);

// The answer line for `request`: the caller's, cut to MAX_ANSWER bytes and kept to one line.
std::string answer_line(const InstanceInbox::Answer& answer, const std::string& request);
// What a sender makes of the bytes it read: the first line, or why there was none.
common::Result<std::string> answer_from_wire(const std::string& bytes);

}  // namespace platform
