#include "platform/desktop.hpp"

#include <thread>

#include "platform/process.hpp"

namespace platform {

void open_with_desktop(const std::filesystem::path& opener, const std::string& target) {
    Command cmd;
    cmd.program = opener;
    cmd.args = {target};
    cmd.no_window = false;
    cmd.kill_on_drop = false;
    if (auto child = spawn(cmd)) {
        // Reaped in the background so no zombie is left; the result is not looked at.
        std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    }
}

}  // namespace platform
