// The build a program or window module belongs to.
//
// The build puts one note of its own (owner "Vexaro", type 1) into the
// program and into its window module: 16 bytes, the same for a program and
// module linked together and different for any other build (the build
// derives them from what both are linked from). A program loads, and
// installs, only a module that carries its own token.
#pragma once

#include <string>

#include "core/common/error.h"

namespace vexaro::desktop {

// The token in the ELF file at path, as 32 lower-case hex digits; empty when
// the file carries none. Only the file's headers and notes are read: nothing
// of it is loaded or run. Errors: "open <path>: <system message>", "read
// <path>: <system message>", "<path>: not an ELF file".
common::Result<std::string> BuildTokenOf(const std::string& path);

// The running program's own token (from its image, even when its file has
// been replaced since it started).
common::Result<std::string> OwnBuildToken();

// "window module does not belong to this program" (recognised by identity).
const common::Error& ForeignWindowModule();

// Whether the window module at path carries the running program's token.
// Errors: those of BuildTokenOf, "<path>: " followed by ForeignWindowModule()
// (also when the program itself carries no token).
common::Result<> CheckWindowModule(const std::string& path);

}  // namespace vexaro::desktop
