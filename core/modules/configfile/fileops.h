// The file-system steps behind Write. Each failure is the bare system error;
// Write adds the context.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/common/error.h"

namespace vexaro::configfile {

struct TempFile {
  int fd = -1;
  std::string path;
};
// Creates a new file in dir named prefix plus a random suffix, exclusively and
// readable and writable by the owner only.
common::Result<TempFile> createTemp(const std::string& dir, std::string_view prefix);

common::Result<> writeAll(int fd, std::string_view data);
common::Result<> syncFile(int fd);
common::Result<> closeFile(int fd);
common::Result<> changeMode(const std::string& path, mode_t mode);
// Replaces to by from in one step.
common::Result<> replaceFile(const std::string& from, const std::string& to);
// Best effort; errors are ignored.
void removeFile(const std::string& path);
// Flushes the folder's entries, so a completed rename survives a crash.
common::Result<> syncFolder(const std::string& dir);

}  // namespace vexaro::configfile
