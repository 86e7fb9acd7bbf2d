/*
 * Runs the blocking file dialog as a task and tells the buttons that depend on desktop tools
 * whether they can work. The sender travels into the coroutine while the caller keeps the receiver
 * to poll. The missing-tool texts are meant for tool_button, where a text disables the button and
 * none leaves it as the caller asked.
 */
#include "app/file_chooser.hpp"

#include "common/text.hpp"
#include "platform/desktop.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"

namespace app {
namespace {

// Takes its arguments by value, since the coroutine can outlive the call that spawned it.
tasks::Task<void> chooser(std::string title, platform::FileFilter filter, tasks::Sender<FileAnswer> answer) {
    platform::DialogPrograms programs{tools::path(tools::Tool::Zenity), tools::path(tools::Tool::Kdialog)};
    auto call = tasks::run_blocking([title, filter, programs] { return platform::choose_file(title, filter, programs); });
    auto shown = co_await std::move(call);
    // A failure of the blocking call itself becomes an error answer, so the receiver hears of it
    // just as it does of an error from the dialog.
    answer.send(shown ? std::move(*shown) : FileAnswer(common::err(shown.error())));
}

}  // namespace

tasks::Receiver<FileAnswer> spawn_file_chooser(std::string title, platform::FileFilter filter) {
    auto [tx, rx] = tasks::oneshot<FileAnswer>();
    tasks::spawn(chooser(std::move(title), std::move(filter), std::move(tx)));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
}

std::optional<std::string> chooser_missing() {
    using tools::Tool;
    // No place for either: the system has its own dialog.
    if (tools::fixed_path(Tool::Zenity).empty() && tools::fixed_path(Tool::Kdialog).empty()) return std::nullopt;
    // Either program is enough; the text appears only when both are absent.
    if (tools::present(Tool::Zenity) || tools::present(Tool::Kdialog)) return std::nullopt;
    return common::fill("The file chooser needs zenity or kdialog: install {} or {}.", tools::install_hint(Tool::Zenity),
                        tools::install_hint(Tool::Kdialog));
}

std::optional<std::string> opener_missing() {
    using tools::Tool;
    if (tools::present(Tool::Opener)) return std::nullopt;
    return common::fill("Opening folders and web pages needs {}: install {}.", tools::file_name(Tool::Opener),
                        tools::install_hint(Tool::Opener));
}

common::Result<void> open_in_desktop(const std::string& target) {
    return platform::open_with_desktop(tools::path(tools::Tool::Opener), target);
}

bool tool_button(Ui& ui, std::string_view label, const std::optional<std::string>& missing, ButtonOpts o) {
    if (missing) o.enabled = false;
    const bool clicked = ui.button(label, o);
    if (missing) ui.tooltip(*missing);
    return clicked;
}

void label_cell(Ui& ui, std::string_view label) {
    ui.next_cell();
    ui.align_text_to_frame();
    ui.text(label);
    ui.next_cell();
}

}  // namespace app
