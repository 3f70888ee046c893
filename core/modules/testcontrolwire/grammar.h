// The small checks shared by the command grammar's files; internal to the
// package.
#pragma once

#include <initializer_list>
#include <string_view>

namespace vexaro::testcontrolwire {

inline bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (v == w) return true;
  return false;
}

// Written as range checks that a NaN fails.
inline bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

}  // namespace vexaro::testcontrolwire
