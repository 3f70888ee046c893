/*
 * Builds the five-line text that a release signature covers, and signs or verifies it with
 * Ed25519. The text takes the name as stored, the digest lower-cased in ASCII, the component
 * (blank meaning client) and the version, trimmed or else the default passed in. OS, architecture,
 * form and size are not part of it. Verification checks first that a signature is present, then
 * the key's shape, then the signature itself.
 */
#include <fmt/format.h>

#include "core/common/text.h"
#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/release/release.h"

#ifndef VEXARO_RELEASE_KEY
#define VEXARO_RELEASE_KEY ""
#endif

namespace vexaro::release {

namespace {

constexpr std::string_view kBuiltInKey = VEXARO_RELEASE_KEY;


// Only A to Z change; every other byte, spaces included, stays as it is.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The component a signature names: blank means the client.
std::string_view component(const Build& b) {
  if (common::IsBlank(b.Component)) return "client";
  return b.Component;
}

}  // namespace

std::string buildSignedBytes(std::string_view defaultVersion, const Build& b) {
  std::string_view version = common::TrimSpace(b.Version);
  // The default is used untrimmed, so " 1.3 " stays " 1.3 ".
  if (version.empty()) version = defaultVersion;
  return fmt::format("vexaro-build-v1\nname={}\nsha256={}\ncomponent={}\nversion={}\n", b.Name,
                     asciiLower(b.SHA256), component(b), version);
}

common::Result<> VerifyBuildWithKey(std::string_view keyHex, std::string_view defaultVersion, const Build& b) {
  if (common::IsBlank(b.Sig)) return common::Fail("this build is not signed");
  auto key = common::HexDecode(keyHex);
  // An Ed25519 public key is 32 bytes, or 64 hex digits.
  if (!key || key->size() != 32) return common::Fail("built-in release key is unusable");
  auto sig = common::Base64Decode(b.Sig);
  // Base64 that does not decode and a signature that fails the check give the same message.
  if (!sig || !common::Ed25519Verify(*key, buildSignedBytes(defaultVersion, b), *sig))
    return common::Fail("this build's signature does not verify");
  return {};
}

common::Result<> VerifyBuild(std::string_view defaultVersion, const Build& b) {
  return VerifyBuildWithKey(kBuiltInKey, defaultVersion, b);
}

common::Result<std::string> SignBuild(std::string_view privateKey, std::string_view defaultVersion, const Build& b) {
  auto sig = common::Ed25519Sign(privateKey, buildSignedBytes(defaultVersion, b));
  if (!sig) return std::unexpected(sig.error());
  return common::Base64Encode(*sig);
}

std::string_view BuiltInReleaseKey() { return kBuiltInKey; }

}  // namespace vexaro::release
