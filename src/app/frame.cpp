#include <algorithm>

#include "app/app.hpp"
#include "runtime/runtime.hpp"
#include "vandry/adoption.hpp"
#include "vandry/cpu_models.hpp"
#include "vm_profile/store.hpp"

namespace app {

VandryApp VandryApp::with_defaults() {
    VandryApp app;
    app.cpu_models = vandry::list_cpu_models();
    return app;
}

VandryApp::Frame VandryApp::update_state(std::chrono::steady_clock::time_point now) {
    Frame frame;
    // 1. Profiles are re-read every frame, so changes on disk show within one frame.
    frame.profiles = vm_profile::list();

    // 2. Default selection; a selection is never cleared automatically.
    if (!selected && !frame.profiles.empty()) selected = frame.profiles.front().name;

    // 6. The adoption scan, at most every 10 whole seconds.
    if (!last_background_poll || now - *last_background_poll >= BACKGROUND_POLL_INTERVAL) {
        last_background_poll = now;
        runtime::spawn(vandry::poll_background(frame.profiles));
    }

    // 12. The selected profile, by exact name, for the drawing.
    if (selected) {
        auto it = std::find_if(frame.profiles.begin(), frame.profiles.end(),
                               [&](const vm_profile::VmProfile& p) { return p.name == *selected; });
        if (it != frame.profiles.end()) frame.selected = static_cast<std::size_t>(it - frame.profiles.begin());
    }
    return frame;
}

void VandryApp::update(std::chrono::steady_clock::time_point now) {
    Frame frame = update_state(now);
    draw_window(*this, frame);
}

}  // namespace app
