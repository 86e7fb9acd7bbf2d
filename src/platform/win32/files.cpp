/*
 * Reads files whole, replaces them whole, and builds signatures from a file's identity, size and
 * times. Reading and signing share all access, so others may write, rename or delete the file
 * meanwhile. A replacement goes to a temporary file in the same folder, which is flushed, closed
 * and then moved over the target.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/random.hpp"
#include "platform/win32/win.hpp"

namespace platform {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

common::Result<void> write_whole(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        DWORD put = 0;
        // WriteFile counts in a DWORD, so each call is capped at 1 GiB; 2.5 GiB takes at least
        // three calls.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        if (!::WriteFile(h, content.data(), want, &put, nullptr)) return common::err(win::os_error());
        content.remove_prefix(put);
    }
    return common::success();
}

}  // namespace

std::optional<FileSignature> file_signature(const std::filesystem::path& file) {
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too; a link is followed, so the signature
    // is its target's.
    win::Handle h(::CreateFileW(win::wpath(file), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h.get(), &info) ||
        !::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    FileSignature s;
    s.device = info.dwVolumeSerialNumber;
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301.
    s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.mtime_ns = unix_ns(basic.LastWriteTime.QuadPart);
    // ChangeTime also moves when only attributes change; it is absent from info, hence the second
    // query.
    s.ctime_ns = unix_ns(basic.ChangeTime.QuadPart);
    return s;
}

// An empty file gives an empty string; a failed open or read gives nullopt, and the part already
// read is dropped.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    win::Handle h(::CreateFileW(win::wpath(file), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) return out;
        out.append(buf, got);
    }
}

common::Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view content) {
    // The temporary name starts with a dot and has no ".json" extension, so no reader takes it for
    // the file itself.
    std::uint32_t tag = 0;
    random_bytes(&tag, sizeof tag);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(tag));
    // For "a.json" and tag 0x1a2b this is ".a.json.00001a2b"; staying in the same folder lets the
    // move be a rename.
    auto tmp = file.parent_path() / (L"." + file.filename().native() + win::wide(suffix));
    win::Handle h(::CreateFileW(win::wpath(tmp), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return common::err(win::os_error());
    auto fail = [&](std::string why) -> common::Result<void> {
        // The handle shares nothing, so it must be closed before the file can be deleted.
        h.reset();
        ::DeleteFileW(win::wpath(tmp));
        return common::err(std::move(why));
    };
    if (auto written = write_whole(h.get(), content); !written) return fail(written.error());
    // Flushed before the move, so the final name does not come to stand for content still waiting
    // in the cache.
    if (!::FlushFileBuffers(h.get())) return fail(win::os_error());
    h.reset();
    if (!::MoveFileExW(win::wpath(tmp), win::wpath(file), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(win::os_error());
    return common::success();
}

}  // namespace platform
