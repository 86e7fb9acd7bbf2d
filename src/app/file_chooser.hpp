// The desktop's file dialog shown off the GUI thread: the window keeps drawing while it is open
// and the answer arrives on a one-shot channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui.hpp"
#include "common/result.hpp"
#include "platform/file_dialog.hpp"
#include "tasks/oneshot.hpp"

namespace app {

// The chosen path, none when cancelled, or why no dialog could be shown.
using FileAnswer = common::Result<std::optional<std::filesystem::path>>;

tasks::Receiver<FileAnswer> spawn_file_chooser(std::string title, platform::FileFilter filter);

// Why the buttons that open the file chooser cannot (no zenity or kdialog), or none.
std::optional<std::string> chooser_missing();
// Why the buttons that open a folder or a web page cannot (no xdg-open), or none.
std::optional<std::string> opener_missing();
// Opens the folder or address with the desktop's opener.
common::Result<void> open_in_desktop(const std::string& target);
// A button that needs a tool: disabled when the tool is missing, saying what to install.
bool tool_button(Ui& ui, std::string_view label, const std::optional<std::string>& missing, ButtonOpts o = {});

// A form grid's label: the next cell, the label level with the field, then the field's cell.
void label_cell(Ui& ui, std::string_view label);

}  // namespace app
