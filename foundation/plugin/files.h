// The few file-system calls of the plugin host that need exact modes and
// bounded reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/crypto.h"

#include "core/common/error.h"

namespace vexaro::plugin {

// Creates path and its missing parents with mode 0700; an existing folder is
// fine. Errors: "mkdir %s: %w".
common::Result<> MakeFolder(const std::string& path);

// Reads at most limit bytes from the start of the file. Errors: "open %s: %w",
// "read %s: %w"; a missing file keeps std::errc::no_such_file_or_directory.
common::Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Deletes the folder and everything in it, links as links. A plugin may
// have left folders without write or search permission in its private
// folder; they are opened up first. Error: "remove %s: %w".
common::Result<> RemoveFolder(const std::string& path);

// Opens a file for reading, close-on-exec. Error: "open %s: %w".
common::Result<int> OpenReadOnly(const std::string& path);
void CloseFile(int fd);

// Advises the kernel to back the 2 MiB-aligned inside of a large buffer that
// is about to be filled at once with huge pages: tens of thousands fewer page
// faults for a package. Advice only; nothing changes when it is refused.
void AdviseHugePages(char* data, size_t size);

// Feeds at most limit bytes from the start of the file to hash, through a
// small buffer; the number of bytes fed. Errors as ReadFileLimited's.
common::Result<uint64_t> HashFileLimited(const std::string& path, uint64_t limit, common::Sha256Stream& hash);

}  // namespace vexaro::plugin
