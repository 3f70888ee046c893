// The forms of "plugin.exe" this platform starts.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::plugin {

// How much of "plugin.exe" the check reads: an executable's headers and its
// interpreter's name sit well inside it.
inline constexpr size_t kExecutableHead = 65536;

// Checks the start of "plugin.exe" (at least kExecutableHead bytes of it when
// the file is longer). Accepted: the "MZ" form, run through /bin/sh when the
// kernel does not take it itself, and a 64-bit x86-64 ELF executable, started
// directly; a dynamic one must name an interpreter that exists here.
// Errors: "Windows plugin executable required", "plugin executable is built
// for another machine", "plugin executable needs %s, which this system lacks".
common::Result<> CheckExecutable(std::string_view head);

}  // namespace vexaro::plugin
