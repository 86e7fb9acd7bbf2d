#include "platform/desktop.hpp"

#include <shlwapi.h>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace platform {

// File Explorer opens a folder in a window, or a web address in the default browser. It is not
// waited for: its handles are closed at once.
common::Result<void> open_with_desktop(const std::filesystem::path& opener, const std::string& target) {
    // Explorer hands a web address to the program set for http, and says nothing when there is none.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        wchar_t exe[MAX_PATH];
        DWORD size = MAX_PATH;
        if (::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L"http", L"open", exe, &size) != S_OK)
            return common::err("no web browser is set up on this computer to open web pages");
    }
    Command cmd;
    cmd.program = opener;
    cmd.args = {target};
    cmd.no_window = false;
    cmd.kill_on_drop = false;
    auto child = spawn(cmd);
    if (!child) return common::err(common::fill("File Explorer could not be started: {}", child.error()));
    return common::success();
}

}  // namespace platform
