#include "platform/copy.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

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

// Fills a temporary file beside `to` with the whole of `from`, then lets `place` move it where it
// belongs; a failure anywhere removes the temporary file. The folder's inherited permissions
// apply to it, as to every file made here.
// CopyFileExW's report of each chunk, handed on to the caller's callback.
DWORD CALLBACK on_copy_progress(LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                                HANDLE, HANDLE, LPVOID data) {
    const auto& progress = *static_cast<const CopyProgress*>(data);
    const bool go_on = progress(static_cast<std::uint64_t>(done.QuadPart), static_cast<std::uint64_t>(total.QuadPart));
    return go_on ? PROGRESS_CONTINUE : PROGRESS_CANCEL;
}

template <class Place>
common::Result<void> copy_through_temporary(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const CopyProgress& progress, Place place) {
    auto tmp = temporary_beside(to);
    // The name is claimed first, so nothing else can be at it when the copy writes there.
    HANDLE claim = ::CreateFileW(win::wpath(tmp), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (claim == INVALID_HANDLE_VALUE) return common::err(win::os_error());
    ::CloseHandle(claim);
    notify_observer();
    LPPROGRESS_ROUTINE routine = progress ? on_copy_progress : nullptr;
    auto* data = progress ? const_cast<CopyProgress*>(&progress) : nullptr;
    if (!::CopyFileExW(win::wpath(from), win::wpath(tmp), routine, data, nullptr, 0)) {
        auto e = win::os_error();
        ::DeleteFileW(win::wpath(tmp));
        return common::err(e);
    }
    auto placed = place(tmp);
    if (!placed) ::DeleteFileW(win::wpath(tmp));
    return placed;
}

struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
};

// The file at the name itself, never a link's target; none when there is no such file.
std::optional<Identity> identity_of(const std::filesystem::path& p) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    win::Handle h(::CreateFileW(win::wpath(p), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

// CopyFileExW keeps a sparse file sparse and lets the file system copy in place where it can.
common::Result<void> copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const CopyProgress& progress) {
    return copy_through_temporary(from, to, progress, [&](const std::filesystem::path& tmp) -> common::Result<void> {
        if (!::MoveFileExW(win::wpath(tmp), win::wpath(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return common::err(win::os_error());
        return common::success();
    });
}

// As on every system: the copy replaces only the claim found at the start.
common::Result<void> copy_file_onto_claim(const std::filesystem::path& from, const std::filesystem::path& claim,
                                          const CopyProgress& progress) {
    auto ours = identity_of(claim);
    if (!ours) return common::err(win::os_error(ERROR_FILE_EXISTS));
    auto copied = copy_through_temporary(from, claim, progress, [&](const std::filesystem::path& tmp) -> common::Result<void> {
        if (identity_of(claim) != ours) return common::err(win::os_error(ERROR_FILE_EXISTS));
        if (!::MoveFileExW(win::wpath(tmp), win::wpath(claim), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return common::err(win::os_error());
        return common::success();
    });
    if (!copied && identity_of(claim) == ours) ::DeleteFileW(win::wpath(claim));
    return copied;
}

common::Result<void> move_onto_claim(const std::filesystem::path& finished, const std::filesystem::path& claim) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win::wpath(claim), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || data.nFileSizeHigh != 0 ||
        data.nFileSizeLow != 0)
        return common::err(win::os_error(ERROR_FILE_EXISTS));
    if (!::MoveFileExW(win::wpath(finished), win::wpath(claim), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return common::err(win::os_error());
    return common::success();
}

bool is_cancelled_error(std::string_view error) { return error == win::os_error(ERROR_REQUEST_ABORTED); }

namespace testing {
void set_copy_observer(std::function<void()> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
}  // namespace testing

}  // namespace platform
