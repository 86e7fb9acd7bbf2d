/*
 * Turns a socket's byte stream into whole text lines. read_line takes bytes from a fixed buffer
 * and calls fill only when pos_ has caught up with end_; bytes after the line feed wait there for
 * the next call, so one reader must serve the connection throughout. A deadline is checked before
 * each system read and also shortens that read's time-out.
 */
#include "vm_qmp/line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace vm_qmp {

LineReader::LineReader(platform::UnixStream stream)
    : stream_(std::move(stream)), buf_(std::make_unique<char[]>(BUFFER_SIZE)) {}

common::Result<std::size_t> LineReader::fill() {
    if (deadline_) {
        // A zero time-out would mean "wait forever", so the last read still gets a millisecond.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        auto set = stream_.set_read_timeout(std::max(left, std::chrono::milliseconds(1)));
        if (!set) return std::move(set).take_error();
    }
    auto n = stream_.read(buf_.get(), BUFFER_SIZE);
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
    return n;
}

common::Result<std::string> LineReader::read_line() {
    bound_ = Bound::None;
    std::string line;
    for (;;) {
        if (pos_ == end_) {
            // A monitor that keeps sending never lets a read time out: the deadline is checked here.
            if (past_deadline()) {
                bound_ = Bound::PastDeadline;
                return common::err("line not finished before the deadline");
            }
            auto n = fill();
            if (!n) {
                if (!line.empty() && past_deadline()) bound_ = Bound::PastDeadline;  // begun, not finished
                return std::move(n).take_error();
            }
            // End of the stream: an unfinished last line is still returned, without a line feed.
            if (*n == 0) break;
        }
        const char* start = buf_.get() + pos_;
        const void* lf = std::memchr(start, '\n', end_ - pos_);
        // The line feed is counted in: with "ab\ncd" buffered, take is 3 and "cd" stays for the
        // next call.
        std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end_ - pos_;
        if (line.size() + take > MAX_LINE) {
            bound_ = Bound::LineTooLong;
            return common::err(common::fill("line over {} bytes", MAX_LINE));
        }
        line.append(start, take);
        pos_ += take;
        if (lf) break;
    }
    // Checked on the whole line, since one character's bytes may be split between two reads.
    if (!common::is_valid_utf8(line)) return common::err("stream did not contain valid UTF-8");
    return line;
}

common::Result<void> LineReader::clear_deadline(std::chrono::milliseconds read_timeout) {
    if (!deadline_) return common::success();
    deadline_.reset();
    return stream_.set_read_timeout(read_timeout);
}

}  // namespace vm_qmp
