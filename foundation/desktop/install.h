// Per-user installation: the installed copy, the desktop entry and the start at logon.
#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::desktop {

// Copies the running executable, with the window module beside it, into the
// installation folder, and the icon into the user's icon theme, then writes
// the desktop shortcut and the autostart entry (with --background). Copies
// nothing when the program's file no longer holds the running build or the
// module is of another build (buildtoken.h). A program in the system
// package's layout (layout.h) copies nothing: the entries start it where it is.
// Errors: "unknown product", "<program> no longer holds the running program;
// start it again to install", "<module>: window module does not belong to
// this program", "create shortcut: ...", "enable logon startup: ...", or the
// system error unchanged.
common::Result<> Install(std::string_view role);
// Removes the autostart entry and the shortcut; keeps the program (its window
// module included) and all data.
common::Result<> Uninstall(std::string_view role);

// The per-user cache folder ($XDG_DATA_HOME, else $HOME/.local/share).
common::Result<std::string> UserDataFolder();

}  // namespace vexaro::desktop
