// A buffered line reader over one socket handle: each system read fills at most the buffer, and
// a line is returned whole up to MAX_LINE bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/socket.hpp"

namespace vm_qmp {

class LineReader {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;
    // Far above any real monitor reply; a longer line is refused rather than held in memory.
    static constexpr std::size_t MAX_LINE = std::size_t(16) << 20;

    // Why the last read_line failed when the system did not: a bound was reached.
    enum class Bound { None, LineTooLong, PastDeadline };

    explicit LineReader(platform::UnixStream stream);

    // Bytes up to and including the next line feed, or up to the end of the stream; an empty
    // text means the stream had ended. The line must be valid UTF-8, at most MAX_LINE bytes, and
    // complete before the deadline when one is set.
    common::Result<std::string> read_line();
    Bound bound_hit() const { return bound_; }
    bool past_deadline() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

    // While set, every system read waits at most until the deadline instead of the socket's own
    // read time-out; clearing restores that time-out.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    common::Result<void> clear_deadline(std::chrono::milliseconds read_timeout);

private:
    common::Result<std::size_t> fill();

    platform::UnixStream stream_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    Bound bound_ = Bound::None;
};

}  // namespace vm_qmp
