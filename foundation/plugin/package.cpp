/*
 * Checks plugin packages. verifyPackageFile streams a stored file through SHA-256 and compares its
 * size and digest with the build. inspectPackage opens the ZIP in memory, accepts exactly one
 * plugin.json and one plugin.exe, then decodes and validates the manifest and checks the
 * executable. verifyAndInspect reads the file once and hashes it on a second thread while
 * inspecting. checkStoredExecutable reads only the executable's head. Each returns the first error
 * it meets.
 */
#include "foundation/plugin/package.h"

#include <optional>
#include <system_error>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/files.h"
#include "foundation/plugin/executable.h"
#include "foundation/plugin/files.h"
#include "foundation/plugin/zip.h"

namespace vexaro::plugin {

namespace {

// Reading one byte past the limit lets an oversized file show up as too large, rather than being
// cut to exactly the limit and passing.
constexpr uint64_t kReadLimit = static_cast<uint64_t>(kMaxPackageSize) + 1;

common::Result<> matches(uint64_t size, const std::string& digest, const release::Build& build) {
  // A size above INT64_MAX would cast to a negative number, so the separate upper bound rejects
  // such sizes even if build.Size is negative.
  if (static_cast<int64_t>(size) != build.Size || size > static_cast<uint64_t>(kMaxPackageSize) ||
      digest != build.SHA256)
    return common::Fail("plugin package digest/size mismatch");
  return {};
}

}  // namespace

common::Result<> verifyPackageFile(const std::string& path, const release::Build& build) {
  if (auto r = release::VerifyBuild(build.Version, build); !r) return r;
  // Nothing to keep: hash through a small buffer instead of holding 64 MiB.
  common::Sha256Stream hash;
  auto n = HashFileLimited(path, kReadLimit, hash);
  if (!n) return std::unexpected(n.error());
  auto d = hash.Final();
  return matches(*n, common::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), build);
}

common::Result<Inspected> verifyAndInspect(const std::string& path, const release::Build& build) {
  if (auto r = release::VerifyBuild(build.Version, build); !r) return std::unexpected(r.error());
  auto data = common::ReadFile(path, kReadLimit);
  if (!data) return std::unexpected(data.error());
  std::string digest;
  std::optional<std::jthread> hasher;
  try {
    // The lambda holds digest and data by reference. hasher.reset() joins the thread before
    // matches reads digest. If no thread can start, the hash is computed inline.
    hasher.emplace([&] { digest = common::Sha256Hex(*data); });
  } catch (const std::system_error&) {
    digest = common::Sha256Hex(*data);
  }
  auto inspected = inspectPackage(*data);
  hasher.reset();  // joins
  // The digest check comes after inspection, so a digest or size mismatch is reported instead of
  // any inspection error.
  if (auto r = matches(data->size(), digest, build); !r) return std::unexpected(r.error());
  return inspected;
}

common::Result<Inspected> inspectPackage(std::string_view data, bool withExecutable) {
  constexpr const char* kOnlyTwo = "package must contain only plugin.json and plugin.exe";
  if (static_cast<int64_t>(data.size()) > kMaxPackageSize) return common::Fail("package too large");
  auto zip = ZipArchive::Open(data);
  if (!zip) return std::unexpected(zip.error());

  bool haveManifest = false, haveExe = false;
  std::string manifestBytes, exe;
  const auto& entries = (*zip)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    bool isManifest = e.name == "plugin.json", isExe = e.name == "plugin.exe";
    // seen is the flag for whichever name matched, so a second entry with either name fails.
    bool seen = isManifest ? haveManifest : haveExe;
    if ((!isManifest && !isExe) || e.folder || e.symlink || seen || e.size > static_cast<uint64_t>(kMaxPackageSize))
      return common::Fail(kOnlyTwo);
    auto reader = (*zip)->OpenEntry(i);
    if (!reader) return std::unexpected(reader.error());
    // Bounded by the recorded size (at most 64 MiB): an entry that yields
    // more fails its size check anyway, so nothing past it is inflated.
    auto bytes = (*reader)->ReadAll(e.size, isExe && !withExecutable ? kExecutableHead : UINT64_MAX);
    if (!bytes) return common::Fail("invalid package entry");
    (isManifest ? manifestBytes : exe) = std::move(*bytes);
    (isManifest ? haveManifest : haveExe) = true;
  }

  Inspected out;
  if (!haveManifest || !haveExe || manifestBytes.size() > kMaxManifestSize ||
      !DecodeManifest(manifestBytes, out.manifest))
    return common::Fail("missing plugin manifest");
  if (auto r = out.manifest.Validate(); !r) return std::unexpected(r.error());
  if (auto r = CheckExecutable(exe); !r) return std::unexpected(r.error());
  out.executable = std::move(exe);
  return out;
}

common::Result<> checkStoredExecutable(const std::string& path) {
  auto zip = ZipArchive::OpenFile(path);
  if (!zip) return std::unexpected(zip.error());
  const auto& entries = (*zip)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only the first plugin.exe entry is checked. An archive without one gets the same error text
    // as a missing manifest.
    if (entries[i].name != "plugin.exe") continue;
    auto reader = (*zip)->OpenEntry(i);
    if (!reader) return std::unexpected(reader.error());
    auto head = (*reader)->ReadHead(kExecutableHead);
    if (!head) return std::unexpected(head.error());
    return CheckExecutable(*head);
  }
  return common::Fail("missing plugin manifest");
}

}  // namespace vexaro::plugin
