/*
 * Checks the crypto wrappers against published answers and round trips. It covers RFC 8032 vectors
 * for deriving, signing and verifying, and altered or short inputs that verification must refuse.
 * It also covers fresh keys that sign and differ, SHA-256 known digests with a streaming run over
 * uneven chunks, and random byte lengths.
 */
#include "core/common/crypto.h"

#include <gtest/gtest.h>

#include "core/common/encoding.h"

namespace vexaro::common {
namespace {

// Dereferences without a check, so every literal passed in must be valid hex.
std::string unhex(std::string_view h) { return *HexDecode(h); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Case {
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
} const kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032KnownAnswers) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.secret);
    auto key = Ed25519FromSeed(unhex(c.secret));
    ASSERT_TRUE(key.has_value());
    // substr(32) is the public half of the 64-byte private key.
    EXPECT_EQ(HexEncode(key->substr(32)), c.publicKey);
    auto sig = Ed25519Sign(*key, unhex(c.message));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(HexEncode(*sig), c.signature);
    // Verifies from the published values alone, independent of the derived key.
    EXPECT_TRUE(Ed25519Verify(unhex(c.publicKey), unhex(c.message), unhex(c.signature)));
  }
}

TEST(Ed25519, VerifyRefusesAlteredInputs) {
  const auto& c = kRfc8032[2];
  std::string pub = unhex(c.publicKey), msg = unhex(c.message), sig = unhex(c.signature);
  std::string badMsg = msg;
  badMsg[0] ^= 1;
  std::string badSig = sig;
  badSig[10] ^= 1;
  // Each call changes one thing: a flipped message bit, a flipped signature bit, a 63-byte
  // signature, a 31-byte key, and another vector's public key.
  EXPECT_FALSE(Ed25519Verify(pub, badMsg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, badSig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), msg, sig));
  EXPECT_FALSE(Ed25519Verify(unhex(kRfc8032[0].publicKey), msg, sig));
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  auto a = Ed25519Generate(), b = Ed25519Generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 64u);
  // Two keys from separate 32-byte random seeds are expected to differ.
  EXPECT_NE(*a, *b);
  auto sig = Ed25519Sign(*a, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(a->substr(32), "hello", *sig));
  // A 5-byte key fails the 64-byte length check before OpenSSL is called.
  EXPECT_FALSE(Ed25519Sign("short", "x").has_value());
}

TEST(Sha256, KnownAnswersAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(1 << 20, 'x');
  Sha256Stream s;
  // 4093 does not divide 1 << 20, so chunk edges fall at varying offsets and the last chunk is
  // shorter; substr clamps its length.
  for (size_t i = 0; i < big.size(); i += 4093) s.Update(std::string_view(big).substr(i, 4093));
  EXPECT_EQ(s.Final(), Sha256(big));
}

TEST(Random, BytesHaveRequestedLengthAndVary) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(16).size(), 16u);
  // Two 16-byte draws matching is practically impossible, so equality would point to a broken
  // source.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace vexaro::common
