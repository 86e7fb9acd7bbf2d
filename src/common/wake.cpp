/*
 * Holds the hook in one atomic pointer, loaded once per wake so test and call agree.
 */
#include "common/wake.hpp"

#include <atomic>

namespace common {
namespace {
std::atomic<WakeHook> g_hook{nullptr};
}  // namespace

void set_wake_hook(WakeHook hook) { g_hook.store(hook, std::memory_order_release); }

void wake_ui() {
    if (WakeHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace common
