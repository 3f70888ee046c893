// SHA-256, Ed25519 (RFC 8032, plain) and secure random bytes on OpenSSL 3.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::common {

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view data);
// Lower-case hex of Sha256(data).
std::string Sha256Hex(std::string_view data);

// Streaming SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Secure random bytes; a failing random source stops the program.
std::string RandomBytes(size_t n);

// Ed25519 private keys are 64 bytes: the 32-byte seed then the 32-byte public key.
Result<std::string> Ed25519Generate();
// The 64-byte private key of a 32-byte seed.
Result<std::string> Ed25519FromSeed(std::string_view seed);
// 64-byte signature; the private key is the 64-byte form (only its seed is used).
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// False for a key that is not 32 bytes or a signature that is not 64 bytes.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vexaro::common
