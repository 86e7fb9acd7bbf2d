#include "platform/desktop.hpp"

#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"

namespace platform {

common::Result<void> open_with_desktop(const std::filesystem::path& opener, const std::string& target) {
    Command cmd;
    cmd.program = opener;
    cmd.args = {target};
    cmd.no_window = false;
    cmd.kill_on_drop = false;
    auto child = spawn(cmd);
    if (!child) return common::err(common::fill("xdg-open could not be started: {}", child.error()));
    // Reaped in the background so no zombie is left; the result is not looked at.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return common::success();
}

}  // namespace platform
