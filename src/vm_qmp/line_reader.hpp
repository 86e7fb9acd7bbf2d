// A buffered line reader over one socket handle: each system read fills at most the buffer, but
// a line is returned whole however long it is.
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

    explicit LineReader(platform::UnixStream stream);

    // Bytes up to and including the next line feed, or up to the end of the stream; an empty
    // text means the stream had ended. The line must be valid UTF-8.
    common::Result<std::string> read_line();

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
};

}  // namespace vm_qmp
