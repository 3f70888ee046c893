// Text helpers with Unicode white space (as Go's unicode.IsSpace).
#pragma once

#include <string_view>

namespace vexaro::common {

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace vexaro::common
