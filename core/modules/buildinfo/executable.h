// What the version needs to know about the running program's file.
#pragma once

#include <ctime>
#include <optional>

namespace vexaro::buildinfo {

// Last-modification time of the running executable, if it can be found.
std::optional<std::time_t> executableModified();

}  // namespace vexaro::buildinfo
