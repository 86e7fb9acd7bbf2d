/*
 * Runs the blocking file dialog through a coroutine that sends its outcome into a one-shot
 * channel, while the caller gets the receiving end back at once to poll from its frame loop.
 */
#include "app/file_chooser.hpp"

#include "tasks/runtime.hpp"

namespace app {
namespace {

tasks::Task<void> chooser(std::string title, platform::FileFilter filter, tasks::Sender<FileAnswer> answer) {
    auto call = tasks::run_blocking([title, filter] { return platform::choose_file(title, filter); });
    auto shown = co_await std::move(call);
    // A failure of the blocking call itself is folded into the answer's error, so the receiver has
    // one kind of failure to handle.
    answer.send(shown ? std::move(*shown) : FileAnswer(common::err(shown.error())));
}

}  // namespace

tasks::Receiver<FileAnswer> spawn_file_chooser(std::string title, platform::FileFilter filter) {
    auto [tx, rx] = tasks::oneshot<FileAnswer>();
    tasks::spawn(chooser(std::move(title), std::move(filter), std::move(tx)));
    return std::move(rx);
}

void label_cell(Ui& ui, std::string_view label) {
    ui.next_cell();
    ui.align_text_to_frame();
    ui.text(label);
    ui.next_cell();
}

}  // namespace app
