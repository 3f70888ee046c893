// Test support shared by the plugin host's and the console's tests: a
// package grown to an exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexaro::plugin {

// The archive grown to exactly size bytes by unused bytes between its entries
// and its central directory, which readers skip. The archive has no comment,
// so its end record is its last 22 bytes.
inline std::string paddedTo(std::string zip, size_t size) {
  size_t end = zip.size() - 22;
  size_t gap = size - zip.size();
  uint32_t central = 0;
  for (int i = 3; i >= 0; --i) central = central << 8 | static_cast<unsigned char>(zip[end + 16 + i]);
  zip.insert(central, gap, '\0');
  central += static_cast<uint32_t>(gap);
  for (int i = 0; i < 4; ++i) zip[end + gap + 16 + i] = static_cast<char>(central >> (8 * i) & 0xff);
  return zip;
}

}  // namespace vexaro::plugin
