/*
 * Finds where the running program and its window module live. RunningLayout reads the executable's
 * path from /proc/self/exe and passes it to LayoutOf with a check for whether a file exists.
 * LayoutOf prefers the module beside the program; for a program in a "bin" folder it falls back to
 * the packaged module folder under the prefix.
 */
#include "foundation/desktop/layout.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace vexaro::desktop {

using common::Error;
using common::Result;

namespace {

constexpr const char* kSelf = "/proc/self/exe";
constexpr std::string_view kModule = VEXARO_WINDOW_MODULE;
// Relative to the prefix: "lib/<multiarch>/vexaro".
constexpr std::string_view kModuleFolder = VEXARO_MODULE_FOLDER;

}  // namespace

ProgramLayout LayoutOf(const std::string& program, const std::function<bool(const std::string&)>& exists) {
  // With no slash, rfind gives npos, npos + 1 wraps to 0, and the folder is empty.
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  ProgramLayout layout{program, folder + std::string(kModule), false};
  if (exists(layout.module) || !folder.ends_with("/bin/")) return layout;
  // Drops the trailing "bin/" but keeps the slash: "/usr/bin/" gives "/usr/".
  const std::string prefix = folder.substr(0, folder.size() - 4);
  std::string packaged = prefix + std::string(kModuleFolder) + "/" + std::string(kModule);
  if (exists(packaged)) layout = ProgramLayout{program, std::move(packaged), true};
  return layout;
}

Result<ProgramLayout> RunningLayout() {
  char self[PATH_MAX + 1];
  // One byte is left spare; readlink writes no terminator, so only the first n bytes are used.
  ssize_t n = readlink(kSelf, self, PATH_MAX);
  if (n < 0) return common::Fail(Error::Wrap(fmt::format("readlink {}", kSelf), Error::Errno(errno)));
  std::string path(self, static_cast<size_t>(n));
  // Once an upgrade has replaced the file, the kernel names it "<path> (deleted)".
  if (path.ends_with(" (deleted)") && access(path.c_str(), F_OK) != 0) path.resize(path.size() - 10);
  return LayoutOf(path, [](const std::string& p) { return access(p.c_str(), F_OK) == 0; });
}

}  // namespace vexaro::desktop
