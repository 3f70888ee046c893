// The program's version string, computed once per process.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vexaro::buildinfo {

// "v0.1.<stamp>" or "v0.1.0"; the first call computes it, later calls from any
// thread return the same text.
const std::string& Version();

// The computation behind Version: the trimmed stamp, else the executable's
// modification time (UTC, 14 digits) when known.
std::string resolveBuildVersion(std::string_view stamp, std::optional<std::time_t> executableModified);

}  // namespace vexaro::buildinfo
