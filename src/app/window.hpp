// The native window and the toolkit's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"

namespace app {

struct WindowOptions {
    std::string app_name = "Vandry";
    std::string title = "Vandry";
    int width = 1180, height = 780;          // initial inner size, logical points
    int min_width = 900, min_height = 600;   // minimum inner size
};

// Renderer settings that must be in place before the program starts any thread.
void prepare_renderer();

// Opens the window, waits for `ready` (the rest of the program's start, which runs meanwhile),
// calls `create` once, then `update` on the state for every frame until the window closes.
// `ready` is waited for even when the window cannot open, and its error comes first: the window
// then closes unseen. 0 on a normal close; that error or the toolkit's error text otherwise.
common::Result<void> run_window(const WindowOptions& options, const std::function<common::Result<void>()>& ready,
                                const std::function<VandryApp()>& create);

}  // namespace app
