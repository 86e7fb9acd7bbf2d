#include "platform/desktop.hpp"

#include "platform/process.hpp"

namespace platform {

// File Explorer opens a folder in a window, or a web address in the default browser. It is not
// waited for: its handles are closed at once.
void open_with_desktop(const std::filesystem::path& opener, const std::string& target) {
    Command cmd;
    cmd.program = opener;
    cmd.args = {target};
    cmd.no_window = false;
    cmd.kill_on_drop = false;
    (void)spawn(cmd);
}

}  // namespace platform
