// Atomic replacement of a whole file.
//
// A reader always finds the complete old or the complete new content. Writers
// of the same path text are serialised within the process by a path lock
// (one per distinct path text, kept for the life of the process).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/common/error.h"

namespace vexaro::configfile {

// Writes data to path through a temporary file in the same folder, flushed,
// given mode and renamed over path; the folder is flushed too. Blocks until
// done. On failure the destination is untouched and no temporary file remains,
// except after a failed folder flush (see Replaced).
// Errors: "create %s: %w", "create a temporary file in %s: %w", "write %s: %w",
// "flush %s: %w", "close %s: %w", "chmod %s: %w", "rename onto %s: %w".
common::Result<> Write(const std::string& path, std::string_view data, mode_t mode);

// Whether err is Write's failure to flush the folder after the rename
// ("flush <folder>: ..."). The destination then already holds the new
// content, which is what the next reader and the next start find, though a
// crash could still bring the old one back. A caller keeps what it holds in
// memory in line with the new content, and still reports the error.
bool Replaced(const common::Error& err);

// What Write waits for before it returns. Without the folder a crash may still
// undo the rename and leave the complete old content, never a mix: for
// records whose loss has a safe fallback, at one disk flush less.
enum class Flush { FileAndFolder, FileOnly };
common::Result<> Write(const std::string& path, std::string_view data, mode_t mode, Flush flush);

}  // namespace vexaro::configfile
