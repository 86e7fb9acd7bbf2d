#include "platform/copy.hpp"

#include <cstdio>
#include <mutex>

#include "platform/random.hpp"
#include "platform/win32/win.hpp"

namespace platform {
namespace {

std::mutex g_observer_mutex;
std::function<void()> g_observer;

void notify_observer() {
    std::function<void()> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer();
}

std::filesystem::path temporary_beside(const std::filesystem::path& to) {
    std::uint32_t tag = 0;
    random_bytes(&tag, sizeof tag);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.partial", static_cast<unsigned>(tag));
    return to.parent_path() / (L"." + to.filename().native() + win::wide(suffix));
}

}  // namespace

// CopyFileW keeps a sparse file sparse and lets the file system copy in place where it can.
common::Result<void> copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto tmp = temporary_beside(to);
    // The name is claimed first, so nothing else can be at it when the copy writes there.
    HANDLE claim = ::CreateFileW(win::wpath(tmp), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (claim == INVALID_HANDLE_VALUE) return common::err(win::os_error());
    ::CloseHandle(claim);
    notify_observer();
    if (!::CopyFileW(win::wpath(from), win::wpath(tmp), FALSE) ||
        !::MoveFileExW(win::wpath(tmp), win::wpath(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        auto e = win::os_error();
        ::DeleteFileW(win::wpath(tmp));
        return common::err(e);
    }
    return common::success();
}

namespace testing {
void set_copy_observer(std::function<void()> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
}  // namespace testing

}  // namespace platform
