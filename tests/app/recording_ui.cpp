#include "recording_ui.hpp"

#include "theme/theme.hpp"

namespace app_test {

// The caption the real layer draws, through the same capitalisation.
void RecordingUi::section_header(std::string_view title) {
    items.push_back({"header", theme::section_title(title), theme::MUTED});
}

}  // namespace app_test
