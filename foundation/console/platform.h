// What the page shows of the system the base runs on.
#pragma once

#include <string>

namespace vexaro::console {

// The name of the operating system the base runs on, such as "Linux".
std::string PlatformName();

}  // namespace vexaro::console
