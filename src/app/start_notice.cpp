// What a --start did not do, in the window too: the copy started from a shortcut or handed a
// request by another has no terminal anyone reads.
#include "app/app.hpp"
#include "app/ui.hpp"

namespace app {

void VandryApp::ui_start_failures(Ui& ui) {
    if (start_failures.empty()) return;
    ui.text(start_failures.size() == 1 ? "A machine was not started" : "Machines were not started",
            {.color = theme::RED, .style = TextStyle::Heading});
    for (const auto& why : start_failures) ui.text(why, {.color = theme::TEXT, .wrap = true});
    ui.gap(4);
    if (ui.button("Dismiss##start_failures")) start_failures.clear();
}

}  // namespace app
