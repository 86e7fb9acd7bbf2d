// The Recycle Bin, through the shell's own delete with undo. FOF_WANTNUKEWARNING makes the shell
// ask before it would delete for good (a drive without a Recycle Bin), so a file is never lost
// without the user's word.
#include "platform/trash.hpp"

#include <shellapi.h>

#include <string>

#include "platform/win32/win.hpp"

namespace platform {

common::Result<void> move_to_trash(const std::filesystem::path& file) {
    std::error_code ec;
    auto full = std::filesystem::absolute(file, ec);
    if (ec) return common::err(ec.message());
    std::wstring from = full.native();
    from.push_back(L'\0');  // the list of names ends with an empty one
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT | FOF_WANTNUKEWARNING;
    int rc = ::SHFileOperationW(&op);
    if (rc != 0) return common::err(win::os_error(static_cast<DWORD>(rc)));
    if (op.fAnyOperationsAborted) return common::err(win::os_error(ERROR_CANCELLED));
    return common::success();
}

}  // namespace platform
