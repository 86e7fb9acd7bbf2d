// Waking the window's loop from any thread, so an outcome (a job's end, a progress step, a
// machine's new status, an answer the window waits for) is drawn at once rather than at the next
// idle frame. The window installs the hook; without one a wake does nothing.
#pragma once

namespace common {

using WakeHook = void (*)();

// Installs the hook (null removes it). The hook must be callable from any thread.
void set_wake_hook(WakeHook hook);
// Calls the hook, if any. Cheap and safe from any thread.
void wake_ui();

}  // namespace common
