// zenity or kdialog, whichever is installed; both print the chosen path and exit 0, or exit 1
// when cancelled.
#include "platform/file_dialog.hpp"

#include <string_view>

#include "common/text.hpp"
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

// The last line the dialog wrote to its error stream, cut to a readable length: GTK and KDE print
// pages of warnings before the line that says what went wrong.
std::string last_line(std::string_view text) {
    constexpr std::size_t MOST = 200;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (auto nl = text.find_last_of('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    if (text.size() <= MOST) return std::string(text);
    std::size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return std::string(text.substr(0, cut)) + "…";
}

std::string failure(const Command& cmd, const Output& r) {
    const std::string name = common::path_text(cmd.program.filename());
    if (r.status.signaled)
        return "the file dialog (" + name + ") was closed from outside (signal " + std::to_string(-r.status.code) + ")";
    std::string text = "the file dialog (" + name + ") failed with exit code " + std::to_string(r.status.code);
    if (auto said = last_line(r.err); !said.empty()) text += ": " + said;
    return text;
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
    if (!r->status.success()) return common::err(failure(*cmd, *r));
    std::string out = std::move(r->out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path(out)};
}

}  // namespace platform
