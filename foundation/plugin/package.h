// The checks a plugin package passes before it is stored and before it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/modules/release/release.h"
#include "foundation/plugin/sdk.h"

namespace vexaro::plugin {

inline constexpr int64_t kMaxPackageSize = 67108864;  // 64 MiB: the package and each entry
inline constexpr size_t kMaxManifestSize = 16384;

// Checks a stored package file against its build: the build's signature,
// then size and lower-case SHA-256 over at most 64 MiB + 1 bytes read.
// Errors: VerifyBuild's, the system's, "plugin package digest/size mismatch".
common::Result<> verifyPackageFile(const std::string& path, const release::Build& build);

struct Inspected {
  Manifest manifest;
  std::string executable;  // the bytes of "plugin.exe" (only its head without withExecutable)
};

// Checks the contents of a package. Errors: "package too large", the ZIP
// reader's, "package must contain only plugin.json and plugin.exe", "invalid
// package entry", "missing plugin manifest", Validate's, CheckExecutable's.
// Without withExecutable the executable is checked the same way but only its
// head is kept: an install needs the verdict, not 60 MiB.
common::Result<Inspected> inspectPackage(std::string_view data, bool withExecutable = true);

// What a process start needs: verifyPackageFile and inspectPackage on the
// same bytes, read once, so the bytes that run are the bytes that were
// verified. The digest is computed beside the inflating, on another core;
// verifyPackageFile's errors come first.
common::Result<Inspected> verifyAndInspect(const std::string& path, const release::Build& build);

// CheckExecutable on the "plugin.exe" of a stored package whose digest has
// just been verified: reads the archive's directory and the executable's
// head only. Errors: the file's, the ZIP reader's, CheckExecutable's.
common::Result<> checkStoredExecutable(const std::string& path);

}  // namespace vexaro::plugin
