// The few whole-file and folder steps every package needs, with one error
// shape: "<step> <path>: <system error>", the system error kept for Is().
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "core/common/error.h"

namespace vexaro::common {

// Creates path and every missing parent with mode (before the umask). An
// existing folder is fine, also one made meanwhile by someone else; an
// existing non-folder is "not a directory". Error: "mkdir <folder>: %w",
// naming the folder that could not be made.
Result<> MakeFolders(const std::string& path, mode_t mode);

// Reads at most limit bytes from the start of the file, through a
// descriptor that no child process inherits. Errors: "open <path>: %w",
// "read <path>: %w"; a missing file keeps std::errc::no_such_file_or_directory.
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Advises the kernel to back the 2 MiB-aligned inside of a large buffer that
// is about to be filled at once with huge pages: tens of thousands fewer page
// faults for a package. Advice only; nothing changes when it is refused.
void AdviseHugePages(char* data, size_t size);

}  // namespace vexaro::common
