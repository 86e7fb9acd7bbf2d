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

// A form grid's label: the next cell, the label level with the field, then the field's cell.
void label_cell(Ui& ui, std::string_view label);

}  // namespace app
