// Small file and process helpers of the development control centre.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/common/error.h"

namespace vexaro::devcloud {

// Replaces path with data through a temporary file and a rename (mode 0600).
common::Result<> WriteFile(const std::filesystem::path& path, const std::string& data);
// The whole file; fails with the system's error text.
common::Result<std::string> ReadFile(const std::filesystem::path& path);

// This process's id, for the state file (scripts stop the service by it).
int64_t ProcessID();

}  // namespace vexaro::devcloud
