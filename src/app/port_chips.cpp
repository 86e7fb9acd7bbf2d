/*
 * Draws one frame per port and only notes a clicked index, so the list stays unchanged until the
 * loop is over.
 */
#include "app/port_chips.hpp"

#include <string>

#include "theme/palette.hpp"

namespace app {

std::optional<std::size_t> ui_port_chips(Ui& ui, const std::vector<std::uint16_t>& ports, std::string_view id) {
    std::optional<std::size_t> remove;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::string port = std::to_string(ports[i]);
        float w = ui.text_width(port) + ui.button_width("✕", true) + 28;
        if (i) ui.flow(w);
        // Ids are built from the port number, so a list must hold each port once, as add_port
        // ensures.
        ui.begin_frame(std::string(id) + "chip" + port, {theme::BG_CARD, theme::BORDER, 8, 6, 2, false});
        ui.text(port);
        ui.same_line(4);
        if (ui.button("✕##" + std::string(id) + "port" + port, {.small = true})) remove = i;
        ui.end_frame();
    }
    return remove;
}

}  // namespace app
