#include "platform/file_lock.hpp"

#include "platform/win32/win.hpp"

namespace platform {

// Windows' own sharing rules are the lock: QEMU opens its images without write sharing.
bool can_open_exclusively(const std::filesystem::path& file) {
    win::Handle h(::CreateFileW(win::wpath(file), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(h);
}

// Readers may share the file; a writer may not open it while the hold lives.
common::Result<ReadHold> ReadHold::acquire(const std::filesystem::path& file) {
    HANDLE h = ::CreateFileW(win::wpath(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return common::err(win::os_error());
    ReadHold hold;
    hold.h_ = reinterpret_cast<std::intptr_t>(h);
    return hold;
}

ReadHold::ReadHold(ReadHold&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
ReadHold& ReadHold::operator=(ReadHold&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}
ReadHold::~ReadHold() {
    if (h_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

}  // namespace platform
