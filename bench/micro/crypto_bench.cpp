// Hashing and signing: every poll hashes its body and signs the result.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <openssl/sha.h>

#include "bench/micro/samples.h"
#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/testcontrolwire/wire.h"

namespace vexaro::micro {
namespace {

namespace wire = testcontrolwire;

// Checks the wrapper against OpenSSL's one-shot digest and against a fixed hex digest first, then
// times Sha256 over `size` pseudo-random bytes from seed 17; DoNotOptimize keeps the unused digest
// from being removed.
void BM_Sha256(benchmark::State& state, size_t size) {
  const std::string data = Bytes(size, 17);
  {
    // Checked against OpenSSL's one-shot digest, independent of the wrapper.
    unsigned char expect[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expect);
    common::Digest got = common::Sha256(data);
    Require(std::equal(got.begin(), got.end(), expect), "Sha256 differs from OpenSSL's SHA256");
    Require(common::Sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "Sha256Hex(\"abc\") is wrong");
  }
  for (auto _ : state) {
    common::Digest d = common::Sha256(data);
    benchmark::DoNotOptimize(d);
  }
  // Reports throughput: with 1000 iterations of 1 MiB the count is 1048576000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_Sha256, 1MiB, 1048576);

// The signing text of a poll, signed and verified as agent and control
// centre do.
void BM_Ed25519Sign(benchmark::State& state) {
  // The key is a static built once from a fixed seed; the bytes from offset 32 on are the public
  // half that the verify calls below use.
  const std::string& key = PrivateKey();
  const std::string text = wire::SigningBytes(PollEnvelope());
  {
    auto sig = common::Ed25519Sign(key, text);
    // A usable Ed25519 signature is exactly 64 bytes; an empty optional means signing failed.
    Require(sig.has_value() && sig->size() == 64, "Ed25519Sign failed");
    Require(common::Ed25519Verify(std::string_view(key).substr(32), text, *sig), "the signature does not verify");
  }
  for (auto _ : state) {
    auto sig = common::Ed25519Sign(key, text);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const std::string publicKey = PrivateKey().substr(32);
  const std::string text = wire::SigningBytes(PollEnvelope());
  // The poll envelope was signed over SigningBytes when it was built, so this signature must
  // verify against the same text.
  const auto sig = common::Base64Decode(PollEnvelope().signature);
  {
    Require(sig.has_value() && common::Ed25519Verify(publicKey, text, *sig), "the poll signature does not verify");
    std::string tampered = text;
    // Flipping the lowest bit of the last byte must make verification fail; otherwise the timed
    // loop could be measuring a check that accepts anything.
    tampered.back() ^= 1;
    Require(!common::Ed25519Verify(publicKey, tampered, *sig), "a changed signing text verifies");
  }
  for (auto _ : state) {
    bool ok = common::Ed25519Verify(publicKey, text, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
}  // namespace vexaro::micro
