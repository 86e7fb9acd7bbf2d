// The shell's own file-open dialog, on a COM apartment of the calling thread.
#include "platform/file_dialog.hpp"

#include "platform/win32/win.hpp"

#include <shobjidl.h>

namespace platform {
namespace {

// Holds one COM reference and releases it at scope exit; copying is deleted because two holders
// would release the same reference twice.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    // Call it on an empty holder: a pointer already held would be overwritten without its Release.
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// The program's own visible window, so the dialog is modal to it.
HWND own_window() {
    struct Search {
        DWORD pid;
        HWND found;
    } search{::GetCurrentProcessId(), nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM arg) -> BOOL {
            auto* s = reinterpret_cast<Search*>(arg);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            // TRUE moves on to the next window, past those of other processes, hidden ones and
            // owned ones; FALSE below stops at the first match.
            if (pid != s->pid || !::IsWindowVisible(w) || ::GetWindow(w, GW_OWNER)) return TRUE;
            s->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    // Null when no window matched, and the dialog then opens without an owner.
    return search.found;
}

std::string failure(HRESULT hr) { return "could not open the file dialog: " + win::os_error(static_cast<DWORD>(hr)); }

common::Result<std::optional<std::filesystem::path>> show(const std::string& title, const FileFilter& filter) {
    Com<IFileOpenDialog> dialog;
    HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()));
    if (FAILED(hr)) return common::err(failure(hr));
    std::wstring name = win::wide(filter.name);
    std::wstring pattern = L"*." + win::wide(filter.extension);
    // Extension "img" with "qcow2" as one more gives "*.img;*.qcow2".
    for (const auto& e : filter.more_extensions) pattern += L";*." + win::wide(e);
    COMDLG_FILTERSPEC types[] = {{name.c_str(), pattern.c_str()}};
    dialog->SetFileTypes(1, types);
    dialog->SetTitle(win::wide(title).c_str());
    DWORD options = 0;
    dialog->GetOptions(&options);
    // Adds to the dialog's existing options; FOS_FORCEFILESYSTEM limits the choice to items that
    // have the file system path asked for below.
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
    hr = dialog->Show(own_window());
    // Cancelling is a success with no path, so callers can tell it from a failure.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::filesystem::path>{};
    if (FAILED(hr)) return common::err(failure(hr));
    Com<IShellItem> item;
    if (hr = dialog->GetResult(item.out()); FAILED(hr)) return common::err(failure(hr));
    wchar_t* path = nullptr;
    if (hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr)) return common::err(failure(hr));
    std::filesystem::path chosen(path);
    ::CoTaskMemFree(path);
    return std::optional<std::filesystem::path>{std::move(chosen)};
}

}  // namespace

common::Result<std::optional<std::filesystem::path>> choose_file(const std::string& title, const FileFilter& filter,
                                                                 const DialogPrograms&) {
    HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) return common::err(failure(init));
    auto result = show(title, filter);
    ::CoUninitialize();
    return result;
}

}  // namespace platform
