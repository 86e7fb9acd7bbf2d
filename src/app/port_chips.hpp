// A wrapping row of small framed chips, one per forwarded port, each with its "✕".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ui.hpp"

namespace app {

// Draws the chips; the index whose "✕" was clicked this frame, if any (at most one). `id` keeps
// the chips of two lists apart.
std::optional<std::size_t> ui_port_chips(Ui& ui, const std::vector<std::uint16_t>& ports, std::string_view id);

}  // namespace app
