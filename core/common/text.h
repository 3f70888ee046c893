// Text helpers with Unicode white space (as Go's unicode.IsSpace).
#pragma once

#include <cstddef>
#include <string_view>

namespace vexaro::common {

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Equal under ASCII letter-case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not UTF-8).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace vexaro::common
