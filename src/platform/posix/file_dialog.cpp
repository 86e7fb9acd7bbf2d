// zenity or kdialog, whichever is installed; both print the chosen path and exit 0, or exit 1
// when cancelled.
#include "platform/file_dialog.hpp"

#include "platform/process.hpp"

namespace platform {
namespace {

// "*.a *.b": every extension of the filter as a shell pattern, as both dialogs read them.
std::string patterns(const FileFilter& f) {
    std::string out = "*." + f.extension;
    for (const auto& e : f.more_extensions) out += " *." + e;
    return out;
}

std::optional<Command> dialog_command(const std::string& title, const FileFilter& f, const DialogPrograms& programs) {
    std::error_code ec;
    if (!programs.zenity.empty() && std::filesystem::exists(programs.zenity, ec)) {
        Command c;
        c.program = programs.zenity;
        c.args = {"--file-selection", "--title=" + title,
                  "--file-filter=" + f.name + " | " + patterns(f)};
        return c;
    }
    if (!programs.kdialog.empty() && std::filesystem::exists(programs.kdialog, ec)) {
        Command c;
        c.program = programs.kdialog;
        c.args = {"--title", title, "--getopenfilename", ".", f.name + " (" + patterns(f) + ")"};
        return c;
    }
    return std::nullopt;
}

}  // namespace

common::Result<std::optional<std::filesystem::path>> choose_file(const std::string& title, const FileFilter& filter,
                                                                 const DialogPrograms& programs) {
    auto cmd = dialog_command(title, filter, programs);
    if (!cmd) return common::err("no file dialog found: install zenity or kdialog");
    cmd->no_window = false;
    cmd->die_with_parent = true;  // a dialog left open must not outlive the program
    auto r = run_capture(*cmd);
    if (!r) return common::err("could not open the file dialog: " + r.error());
    if (r->status.code == 1 && !r->status.signaled) return std::optional<std::filesystem::path>{};
    if (!r->status.success()) return common::err("could not open the file dialog: " + r->err);
    std::string out = std::move(r->out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path(out)};
}

}  // namespace platform
