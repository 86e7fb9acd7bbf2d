// The process-wide verdict on 3D acceleration.
#pragma once

#include <string>

namespace machines {

struct GlSupport {
    enum class Kind { Pending, Usable, Unusable };
    Kind kind = Kind::Pending;
    std::string reason;  // Unusable only
};

// The first call starts the probe on a thread of its own; later calls do nothing.
void ensure_gl_probe_started();
GlSupport gl_support();

}  // namespace machines
