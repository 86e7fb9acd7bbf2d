#include "platform/console.hpp"

namespace platform {

void attach_parent_console() {}

}  // namespace platform
