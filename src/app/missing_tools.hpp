// The tools the program needs that are not where they belong: the rows of the missing-tools notice.
#pragma once

#include <string>
#include <vector>

namespace app {

struct MissingTool {
    std::string label, role, page;
};
// One row per tool whose fixed location holds nothing, in table order.
std::vector<MissingTool> missing_tools();

}  // namespace app
