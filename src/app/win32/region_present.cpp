// Windows: WGL has no way to present part of the back buffer, so every present is a whole swap.
#include "app/region_present.hpp"

namespace app {

RegionPresenter::RegionPresenter(GLFWwindow* window) : window_(window) {}

void RegionPresenter::present(const PixelRect&) const {}

}  // namespace app
