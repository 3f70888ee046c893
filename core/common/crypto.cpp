/*
 * Provides SHA-256, Ed25519 key derivation, signing and verification, and random bytes on
 * OpenSSL's EVP interface. Hashing and random bytes call std::abort on an OpenSSL failure, while
 * key and signature operations return Result errors built from OpenSSL's error queue. OpenSSL key
 * and digest-context objects sit in unique_ptrs with custom deleters, so every early return frees
 * them. Verification reports every failure as false and clears the error queue, so no stale entry
 * shows up in a later opensslError message.
 */
#include "core/common/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/common/encoding.h"

namespace vexaro::common {

namespace {
// Takes the oldest queued OpenSSL error, formats it as "what: text" and clears the rest of the
// queue; an empty queue gives "what: failed".
Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, code != 0 ? buf : "failed"));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  // len is written but not needed, since SHA-256 output is 32 bytes, the size of Digest.
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

std::string Sha256Hex(std::string_view data) {
  Digest d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Impl keeps OpenSSL types out of the header; ctx is null when allocation fails, which the
// constructor checks before initialising.
struct Sha256Stream::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

Digest Sha256Stream::Final() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len) != 1) std::abort();
  return d;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // n == 0 returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

Result<std::string> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail("ed25519 seed must be 32 bytes");
  // OpenSSL builds the key from the raw seed and derives the public half, giving seed then public
  // key, 32 + 32 = 64 bytes.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), 32));
  if (!key) return Fail(opensslError("ed25519 key"));
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32)
    return Fail(opensslError("ed25519 public key"));
  std::string out(seed);
  out.append(reinterpret_cast<const char*>(pub), 32);
  return out;
}

// RandomBytes aborts rather than failing, so any error here comes from key construction.
Result<std::string> Ed25519Generate() { return Ed25519FromSeed(RandomBytes(32)); }

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != 64) return Fail("ed25519 private key must be 64 bytes");
  // Only the first 32 bytes, the seed, reach OpenSSL; the stored public half is not compared with
  // it.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(privateKey.data()), 32));
  if (!key) return Fail(opensslError("ed25519 key"));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the md argument is null and EVP_DigestSign signs the
  // whole message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Fail(opensslError("ed25519 sign"));
  std::string sig(64, '\0');
  // len starts at the buffer size and must come back as 64.
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return Fail(opensslError("ed25519 sign"));
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Length checks come first, so malformed input never reaches OpenSSL.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
  if (!key) {
    // Clears the queue so this expected failure does not appear in a later opensslError message.
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  // Any rc other than 1, whether a wrong signature or an internal error, reads as false.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace vexaro::common
