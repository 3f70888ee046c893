// Downloadable builds and their Ed25519 signatures against the built-in release key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json.h"

namespace vexaro::release {

struct Build {
  std::string OS;         // "os", always written
  std::string Arch;       // "arch", always written
  std::string Form;       // "form", omitted when empty
  std::string Component;  // "component", omitted when empty
  std::string Name;       // "name", always written
  std::string SHA256;     // "sha256", always written
  int64_t Size = 0;       // "size", always written
  std::string Version;    // "version", omitted when empty
  std::string Sig;        // "sig", omitted when empty
};

void WriteBuild(common::JsonWriter& w, const Build& b);
std::string EncodeBuild(const Build& b);
// Lenient reading of a validated raw JSON value into b.
common::Result<> DecodeBuild(std::string_view raw, Build& b);

// The five-line signed build text.
std::string buildSignedBytes(std::string_view defaultVersion, const Build& b);

// Checks the signature against the built-in release key (a build setting).
// Errors: "this build is not signed", "built-in release key is unusable",
// "this build's signature does not verify".
common::Result<> VerifyBuild(std::string_view defaultVersion, const Build& b);
// The same check against a given key in 64 hex digits.
common::Result<> VerifyBuildWithKey(std::string_view keyHex, std::string_view defaultVersion, const Build& b);

// The publisher's side: Base64 signature over the signed build text with a
// 64-byte Ed25519 private key (seed then public key).
common::Result<std::string> SignBuild(std::string_view privateKey, std::string_view defaultVersion, const Build& b);

// The built-in release key as configured at build time (64 hex digits).
std::string_view BuiltInReleaseKey();

}  // namespace vexaro::release
