#include "platform/new_file.hpp"

#include "platform/win32/win.hpp"

namespace platform {

// CREATE_NEW fails for any existing name, links included; the folder's inherited permissions
// apply.
common::Result<void> create_new_file(const std::filesystem::path& file) {
    HANDLE h = ::CreateFileW(win::wpath(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return common::err(win::os_error());
    ::CloseHandle(h);
    return common::success();
}

}  // namespace platform
