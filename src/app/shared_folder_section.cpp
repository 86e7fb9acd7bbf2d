// The shared-folder airlock section at the bottom of the machine list.
#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "shared_folder/shared_folder.hpp"
#include "tools/tools.hpp"

namespace app {

void VandryApp::ui_shared_folder_section(Ui& ui) {
    ui.gap(8);
    ui.separator(6);
    ui.gap(6);
    ui.section_header("Shared Folder Airlock");
    if (!share_open) ui.text("checking…", {.color = theme::MUTED});
    else if (*share_open) ui.text("🔓  Open — guest can reach it", {.color = theme::AMBER});
    else ui.text("🔒  Closed — no path in or out", {.color = theme::ACCENT});
    // What the host lacks for the airlock (Linux without Samba user shares) and how to fix it.
    if (auto problem = shared_folder::setup_problem()) ui.text(*problem, {.color = theme::AMBER, .wrap = true});
    if (share_open.value_or(false)) {
        ui.text("Guests reach it at " + shared_folder::guest_address(), {.color = theme::MUTED, .wrap = true});
        if (auto note = shared_folder::sign_in_note()) ui.text(*note, {.color = theme::MUTED, .wrap = true});
    } else if (share_open) {
        // The name is this account's own on Linux, so say which one guests are to use.
        ui.text(common::fill("Share name {}: guests reach it at {} once it is open", shared_folder::share_name(),
                             shared_folder::guest_address()),
                {.color = theme::MUTED, .wrap = true});
    }
    ui.gap(4);
    const bool job_running = any_running(jobs::snapshot(), jobs::JobKind::SharedFolder);
    const bool is_open = share_open.value_or(false);
    if (ui.button(is_open ? "🔒 Close" : "🔓 Open", {.enabled = share_open.has_value() && !job_running})) {
        if (is_open) jobs::run(jobs::JobKind::SharedFolder, "host", "Close shared folder", shared_folder::close());
        else jobs::run(jobs::JobKind::SharedFolder, "host", "Open shared folder", shared_folder::open());
    }
    ui.same_line();
    const auto no_opener = opener_missing();
    if (ui.button("📂", {.enabled = !no_opener})) (void)open_in_desktop(common::path_text(shared_folder::shared_dir()));
    ui.tooltip(no_opener ? *no_opener : tools::desktop_words().open_folder);
    if (job_running) ui.text(shared_folder::waiting_text(), {.color = theme::AMBER, .wrap = true});
    ui.gap(6);
}

}  // namespace app
