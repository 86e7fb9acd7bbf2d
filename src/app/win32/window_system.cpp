#include "app/window_system.hpp"

namespace app {

// Windows ends no program for a refused window call: each one returns its failure.
void outlive_refused_requests() {}

unsigned refused_requests() { return 0; }

}  // namespace app
