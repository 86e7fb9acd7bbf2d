// Lock-downs are icacls runs, by absolute path from the system folder and without a console
// window: inherited permissions removed, full control for the current account alone.
#include "platform/secure_files.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32/win.hpp"

#include <sddl.h>

namespace platform {
namespace {

std::mutex g_fault_mutex;
std::optional<LockDown> g_fault;

std::optional<LockDown> injected_fault() {
    std::lock_guard lock(g_fault_mutex);
    return g_fault;
}

LockDown run_icacls(const std::filesystem::path& target, const std::string& grant) {
    if (auto fault = injected_fault()) return *fault;
    Command cmd;
    cmd.program = system_root() / "System32" / "icacls.exe";
    cmd.args = {common::path_text(target), "/inheritance:r", "/grant", grant};
    cmd.no_window = true;
    auto ran = run_capture(cmd);
    if (!ran) return {LockDown::Kind::CouldNotRun, ran.error()};
    if (!ran->status.success()) return {LockDown::Kind::Refused, common::trimmed(common::utf8_lossy(ran->err))};
    return {};
}

// The SID of the account this program runs as, in its "S-1-5-..." form.
common::Result<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return common::err(win::os_error());
    win::Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<char> buf(size ? size : 1);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return common::err(win::os_error());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
        return common::err(win::os_error());
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// A security descriptor that gives the current account full control and nobody else anything,
// with nothing inherited from the folder.
struct OwnerOnly {
    PSECURITY_DESCRIPTOR sd = nullptr;
    OwnerOnly() = default;
    OwnerOnly(const OwnerOnly&) = delete;
    ~OwnerOnly() {
        if (sd) ::LocalFree(sd);
    }
};

common::Result<void> owner_only(OwnerOnly& out) {
    auto sid = current_user_sid();
    if (!sid) return std::move(sid).take_error();
    std::wstring sddl = L"D:P(A;;FA;;;" + *sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr))
        return common::err(win::os_error());
    return common::success();
}

common::Result<void> write_whole(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        DWORD put = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        if (!::WriteFile(h, content.data(), want, &put, nullptr)) return common::err(win::os_error());
        content.remove_prefix(put);
    }
    return common::success();
}

}  // namespace

common::Result<void> create_dir_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return common::success();
}

LockDown lock_down_dir(const std::filesystem::path& dir) {
    return run_icacls(dir, account_principal() + ":(OI)(CI)F");
}

// Each missing folder is born with the owner-only list, inherited by what is made inside it, as
// icacls would set it afterwards.
common::Result<LockDown> create_private_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;  // nearest the folder first
    std::error_code ec;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    OwnerOnly descriptor;
    if (!missing.empty()) {
        auto sid = current_user_sid();
        if (!sid) return std::move(sid).take_error();
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor.sd,
                                                                    nullptr))
            return common::err(win::os_error());
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.sd, FALSE};
        made = ::CreateDirectoryW(win::wpath(*it), &sa) != 0;
        if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) return common::err(win::os_error());
    }
    if (!made) return lock_down_dir(dir);
    if (auto fault = injected_fault()) return *fault;
    return LockDown{};
}

// The folders listed are the account's own, so every entry counts as its own here.
std::vector<FolderEntry> list_folder(const std::filesystem::path& dir) {
    std::vector<FolderEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        auto status = it->symlink_status(e2);
        if (e2) continue;
        auto written = it->last_write_time(e2);
        if (e2) continue;
        FolderEntry entry;
        entry.name = common::path_text(it->path().filename());
        entry.kind = std::filesystem::is_symlink(status)     ? FolderEntry::Kind::Link
                     : std::filesystem::is_regular_file(status) ? FolderEntry::Kind::File
                     : std::filesystem::is_directory(status)    ? FolderEntry::Kind::Folder
                                                                : FolderEntry::Kind::Other;
        entry.own = true;
        entry.age = std::chrono::duration_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() -
                                                                     written);
        if (entry.kind == FolderEntry::Kind::File) entry.size = it->file_size(e2);
        if (e2) continue;
        out.push_back(std::move(entry));
    }
    return out;
}

LockDown lock_down_file(const std::filesystem::path& file) { return run_icacls(file, account_principal() + ":F"); }

// The file is born with the owner-only descriptor, so it is never readable by others, not even
// in the moment before the caller's icacls run.
common::Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
    // An old file (or a link planted in its place) is removed, never written through.
    if (!::DeleteFileW(win::wpath(file)) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return common::err(win::os_error());
    OwnerOnly descriptor;
    if (auto made = owner_only(descriptor); !made) return made;
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.sd, FALSE};
    win::Handle h(::CreateFileW(win::wpath(file), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return common::err(win::os_error());
    auto written = write_whole(h.get(), content);
    h.reset();
    if (!written) ::DeleteFileW(win::wpath(file));
    return written;
}

void remove_file_quietly(const std::filesystem::path& file) { ::DeleteFileW(win::wpath(file)); }

namespace testing {
void set_lock_down_fault(std::optional<LockDown> fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(fault);
}
}  // namespace testing

}  // namespace platform
