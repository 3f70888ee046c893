// The few file-system calls of the plugin host that need exact modes and
// bounded reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/crypto.h"

#include "core/common/error.h"

namespace vexaro::plugin {

// Deletes the folder and everything in it, links as links. A plugin may
// have left folders without write or search permission in its private
// folder; they are opened up first. Error: "remove %s: %w".
common::Result<> RemoveFolder(const std::string& path);

// Opens a file for reading, close-on-exec. Error: "open %s: %w".
common::Result<int> OpenReadOnly(const std::string& path);
void CloseFile(int fd);

// Feeds at most limit bytes from the start of the file to hash, through a
// small buffer; the number of bytes fed. Errors: "open %s: %w", "read %s: %w".
common::Result<uint64_t> HashFileLimited(const std::string& path, uint64_t limit, common::Sha256Stream& hash);

}  // namespace vexaro::plugin
