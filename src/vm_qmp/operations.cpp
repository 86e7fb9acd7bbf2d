#include "vm_qmp/operations.hpp"

// The monitor client lands in its own change; until then this library only declares the
// operations.
