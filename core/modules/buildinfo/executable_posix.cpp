/*
 * Reads the running executable's modification time through /proc/self/exe, or nothing if stat
 * fails.
 */
#include <sys/stat.h>

#include "core/modules/buildinfo/executable.h"

namespace vexaro::buildinfo {

std::optional<std::time_t> executableModified() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return st.st_mtime;
}

}  // namespace vexaro::buildinfo
