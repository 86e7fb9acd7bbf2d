/*
 * Publishes one process-wide answer on 3D support, which starts as Pending and is set to Unusable
 * with a fixed reason by a background thread. A mutex guards the answer, so it can be asked for at
 * any time.
 */
#include "machines/gl_probe.hpp"

#include <mutex>
#include <thread>

namespace machines {
namespace {

constexpr const char* REASON =
    "3D rendering itself works on this host — the guest reaches this machine's real GPU through ANGLE and "
    "Direct3D 11 — but QEMU's 'egl-headless' display backend never presents the result. As soon as the guest "
    "sets a scanout, QEMU rejects it (virgl_cmd_set_scanout: illegal resource specified) and the console goes "
    "permanently black. Measured on QEMU 11.0.0 here; the same guest paints correctly under '-display "
    "sdl,gl=on', so it is that backend and not the guest, virgl or SPICE. Leaving this on would give a VM whose "
    "console you cannot see.";

struct Verdict {
    std::mutex m;
    GlSupport value;
};

// Allocated once and never freed, so the detached thread cannot reach a destroyed object while the
// process exits.
Verdict& verdict() {
    static auto* v = new Verdict;
    return *v;
}

}  // namespace

void ensure_gl_probe_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            auto& v = verdict();
            std::lock_guard lock(v.m);
            v.value = GlSupport{GlSupport::Kind::Unusable, REASON};
        }).detach();
    });
}

// Returns a copy made under the lock, since the reason string may be written at the same moment.
// Until ensure_gl_probe_started has run, the answer stays Pending.
GlSupport gl_support() {
    auto& v = verdict();
    std::lock_guard lock(v.m);
    return v.value;
}

}  // namespace machines
