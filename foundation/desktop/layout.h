// Where the running program and its window module are: side by side (a build
// folder, a per-user installation), or in the system package's layout, the
// program in <prefix>/bin and the module in the package's library folder.
#pragma once

#include <functional>
#include <string>

#include "core/common/error.h"

namespace vexaro::desktop {

struct ProgramLayout {
  std::string program;    // the file the program was started from
  std::string module;     // the window module it loads
  bool packaged = false;  // the module is the one in the package's library folder
};

// The layout of the program at path: the module beside it when one is there,
// else the library folder's when the program sits in a ".../bin" folder and
// that module exists, else (missing) the one beside it.
ProgramLayout LayoutOf(const std::string& program, const std::function<bool(const std::string&)>& exists);

// The running program's layout (its file from /proc/self/exe).
common::Result<ProgramLayout> RunningLayout();

}  // namespace vexaro::desktop
