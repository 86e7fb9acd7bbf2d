// Advisory image locks compatible with QEMU's own: QEMU locks the images it opens, and refuses to
// open an image for writing while another process holds a lock that forbids it.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"

namespace platform {

// True when nothing else holds the file open with a lock (POSIX: an exclusive lock could be taken,
// then was released at once; Windows: the file opened with sharing disabled).
bool can_open_exclusively(const std::filesystem::path& file);

// Holds a file for reading: while it lives, a QEMU that wants to write the file refuses to start.
class ReadHold {
public:
    static common::Result<ReadHold> acquire(const std::filesystem::path& file);
    ReadHold(ReadHold&&) noexcept;
    ReadHold& operator=(ReadHold&&) noexcept;
    ~ReadHold();

private:
    ReadHold() = default;
    std::intptr_t h_ = -1;
};

}  // namespace platform
