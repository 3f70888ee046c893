/*
 * Tests release signing with a development key pair read from files. It covers the exact signed
 * text for many field values and checks that signing the example reproduces a fixed signature. It
 * also covers how the signature string is decoded, which Build changes keep a signature valid, and
 * how the key is checked. Further tests fix the order in which the checks run and show that
 * VerifyBuild follows whatever key the build was configured with.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/release/release.h"

namespace vexaro::release {
namespace {

// The >> operator reads the first whitespace-separated token, so a trailing newline in a key file
// is dropped.
std::string readTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  in >> text;
  return text;
}

// VEXARO_DEVKEYS names the folder holding the pair. dev.pub serves as the hex public key, and
// dev.key is hex-decoded into the private key that SignBuild takes.
const std::string kDevPub = readTrimmed(VEXARO_DEVKEYS "/dev.pub");
const std::string kDevKey = readTrimmed(VEXARO_DEVKEYS "/dev.key");

// The example's digest in lower case, the form the signed text carries.
constexpr std::string_view kDigest = "517ff89b9592bb926869237125c05161f555e0529bf1de2e8e79f847c018ca28";
// Made outside this code base: Ed25519 with the development key over the
// example's signed build text.
constexpr std::string_view kExampleSig =
    "7dQglLxmQsWF7QDtTsvkkF4PG9WsaVADWfk0teTsRtmj6kKa7/XY0IBKiH19GLBKEK9opICE77pdW2TX98neAA==";

// The digest is upper case and component and version are empty. The signed text therefore lowers
// the digest, names client and takes the default version.
Build example() {
  Build b;
  b.OS = "windows";
  b.Arch = "amd64";
  b.Name = "echo-1.2.0.zip";
  b.SHA256 = "517FF89B9592BB926869237125C05161F555E0529BF1DE2E8E79F847C018CA28";
  b.Size = 4096;
  return b;
}

Build signedExample() {
  Build b = example();
  b.Sig = std::string(kExampleSig);
  return b;
}

// Builds the expected text by hand, independently of buildSignedBytes, so both must agree on every
// byte.
std::string signedText(std::string_view name, std::string_view digest, std::string_view component,
                       std::string_view version) {
  return "vexaro-build-v1\nname=" + std::string(name) + "\nsha256=" + std::string(digest) +
         "\ncomponent=" + std::string(component) + "\nversion=" + std::string(version) + "\n";
}

// Folds success into "genuine" so that each case compares a single string.
std::string verifyMessage(const common::Result<>& r) { return r ? "genuine" : r.error().message(); }

TEST(BuildSignedBytes, Example) {
  // Trace: with default "1.2.0", an empty version, an empty component and an upper-case digest,
  // the text carries the lower-case digest, component=client and version=1.2.0.
  EXPECT_EQ(buildSignedBytes("1.2.0", example()),
            "vexaro-build-v1\nname=echo-1.2.0.zip\nsha256=" + std::string(kDigest) +
                "\ncomponent=client\nversion=1.2.0\n");
}

// Name and digest are never trimmed. Component becomes client only when blank, Unicode spaces
// included. Version is trimmed of Unicode spaces up to the first byte that is not valid UTF-8, and
// an empty result takes the default as passed.
TEST(BuildSignedBytes, Lines) {
  struct {
    const char* name;
    std::function<void(Build&)> change;
    std::string defaultVersion;
    std::string want;
  } cases[] = {
      {"digest in lower case", [](Build& b) { b.SHA256 = std::string(kDigest); }, "1.2.0",
       signedText("echo-1.2.0.zip", kDigest, "client", "1.2.0")},
      {"digest in mixed case", [](Build& b) { b.SHA256 = "AbCdEf"; }, "1.2.0",
       signedText("echo-1.2.0.zip", "abcdef", "client", "1.2.0")},
      {"digest not trimmed", [](Build& b) { b.SHA256 = " AB "; }, "1",
       signedText("echo-1.2.0.zip", " ab ", "client", "1")},
      {"name not trimmed", [](Build& b) { b.Name = " echo.zip\t"; }, "1",
       signedText(" echo.zip\t", kDigest, "client", "1")},
      {"component client", [](Build& b) { b.Component = "client"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, "client", "1")},
      {"component spaces", [](Build& b) { b.Component = " \t\r\n"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, "client", "1")},
      {"component Unicode spaces", [](Build& b) { b.Component = "\u00a0\u3000\u2028\u0085"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, "client", "1")},
      {"component with leading space", [](Build& b) { b.Component = " client"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, " client", "1")},
      {"component kept as stored", [](Build& b) { b.Component = " plugin-echo "; }, "1",
       signedText("echo-1.2.0.zip", kDigest, " plugin-echo ", "1")},
      {"a lone byte 0x85 is not white space", [](Build& b) { b.Component = "\x85"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, "\x85", "1")},
      {"0x1c is not white space", [](Build& b) { b.Component = "\x1c"; }, "1",
       signedText("echo-1.2.0.zip", kDigest, "\x1c", "1")},
      {"version trimmed", [](Build& b) { b.Version = " 1.2.0 "; }, "9",
       signedText("echo-1.2.0.zip", kDigest, "client", "1.2.0")},
      {"version trimmed of Unicode spaces", [](Build& b) { b.Version = "\u20001.2.0\u205f\u202f"; }, "9",
       signedText("echo-1.2.0.zip", kDigest, "client", "1.2.0")},
      {"invalid UTF-8 stops trimming", [](Build& b) { b.Version = " \xff 1.2.0"; }, "9",
       signedText("echo-1.2.0.zip", kDigest, "client", "\xff 1.2.0")},
      {"blank version takes the default as passed", [](Build& b) { b.Version = "\n"; }, " 1.3 ",
       signedText("echo-1.2.0.zip", kDigest, "client", " 1.3 ")},
      {"no version at all", [](Build&) {}, "", signedText("echo-1.2.0.zip", kDigest, "client", "")},
      {"os, arch, form and size left out",
       [](Build& b) {
         // None of these four members is in the signed text, so the expected text is the
         // example's.
         b.OS = "linux";
         b.Arch = "arm64";
         b.Form = "portable";
         b.Size = 1;
       },
       "1.2.0", signedText("echo-1.2.0.zip", kDigest, "client", "1.2.0")},
  };
  // The lone byte 0x85 is not valid UTF-8 on its own, so it is not blank and stays as the
  // component. The two-byte U+0085 in the case before counts as space.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build b = example();
    // Trace for "version trimmed": " 1.2.0 " trims to "1.2.0", which is not empty, so the default
    // "9" is ignored.
    c.change(b);
    EXPECT_EQ(buildSignedBytes(c.defaultVersion, b), c.want);
  }
}

// Ed25519 signing is deterministic, so the development key must reproduce kExampleSig byte for
// byte.
TEST(VerifyBuild, DevelopmentKeySignsTheExample) {
  auto key = common::HexDecode(kDevKey);
  ASSERT_TRUE(key);
  auto sig = SignBuild(*key, "1.2.0", example());
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, kExampleSig);
  EXPECT_EQ(verifyMessage(VerifyBuildWithKey(kDevPub, "1.2.0", signedExample())), "genuine");

  // A fresh key pair: what it signs verifies against its own public half only.
  auto other = common::Ed25519Generate();
  ASSERT_TRUE(other);
  Build b = example();
  b.Component = "plugin-echo";
  b.Version = "2.0.0";
  // An empty default is fine here because the build carries its own version.
  auto otherSig = SignBuild(*other, "", b);
  ASSERT_TRUE(otherSig);
  b.Sig = *otherSig;
  EXPECT_EQ(verifyMessage(VerifyBuildWithKey(common::HexEncode(other->substr(32)), "", b)), "genuine");
  // The same signed build fails under the development public key.
  EXPECT_EQ(verifyMessage(VerifyBuildWithKey(kDevPub, "", b)), "this build's signature does not verify");
}

// The signature string is read as standard Base64. Line breaks and a trailing line feed are
// accepted. Spaces around it, missing padding and the URL alphabet are refused, and blank text
// counts as unsigned.
TEST(VerifyBuild, SignatureText) {
  const std::string good(kExampleSig);
  // The 64 raw signature bytes, from which the 63-byte, 65-byte and one-bit-off cases are built.
  const std::string raw = *common::Base64Decode(good);
  struct {
    const char* name;
    std::string sig;
    std::string want;
  } cases[] = {
      {"correct", good, "genuine"},
      {"empty", "", "this build is not signed"},
      {"three spaces", "   ", "this build is not signed"},
      {"Unicode blank", "\u3000\t\u00a0", "this build is not signed"},
      {"leading space", " " + good, "this build's signature does not verify"},
      {"trailing space", good + " ", "this build's signature does not verify"},
      {"trailing line feed", good + "\n", "genuine"},
      {"line breaks inside", good.substr(0, 30) + "\r\n" + good.substr(30, 30) + "\n" + good.substr(60), "genuine"},
      {"padding missing", good.substr(0, good.size() - 2), "this build's signature does not verify"},
      {"not Base64", "not a signature!", "this build's signature does not verify"},
      {"63 bytes", common::Base64Encode(raw.substr(0, 63)), "this build's signature does not verify"},
      {"65 bytes", common::Base64Encode(raw + "x"), "this build's signature does not verify"},
      {"one bit off", common::Base64Encode(std::string(1, static_cast<char>(raw[0] ^ 1)) + raw.substr(1)),
       "this build's signature does not verify"},
      {"URL alphabet", [&] {
         std::string s = good;
         // Swapping '/' and '+' for '_' and '-' gives the URL-safe alphabet, which does not
         // verify.
         for (char& c : s) c = c == '/' ? '_' : c == '+' ? '-' : c;
         return s;
       }(),
       "this build's signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build b = example();
    // Only Sig varies. The example and the default "1.2.0" match the text that was signed.
    b.Sig = c.sig;
    EXPECT_EQ(verifyMessage(VerifyBuildWithKey(kDevPub, "1.2.0", b)), c.want);
  }
}

// Members outside the signed text, and spellings that yield the same text, keep the signature
// valid. Any change to the name, the digest's characters, the component or the effective version
// breaks it.
TEST(VerifyBuild, WhatTheSignatureCovers) {
  struct {
    const char* name;
    std::function<void(Build&)> change;
    std::string defaultVersion;
    bool genuine;
  } cases[] = {
      {"unchanged", [](Build&) {}, "1.2.0", true},
      {"other os", [](Build& b) { b.OS = "linux"; }, "1.2.0", true},
      {"other arch", [](Build& b) { b.Arch = "arm64"; }, "1.2.0", true},
      {"other form", [](Build& b) { b.Form = "installer"; }, "1.2.0", true},
      {"other size", [](Build& b) { b.Size = 1; }, "1.2.0", true},
      {"digest in lower case", [](Build& b) { b.SHA256 = std::string(kDigest); }, "1.2.0", true},
      {"component client", [](Build& b) { b.Component = "client"; }, "1.2.0", true},
      {"component blank", [](Build& b) { b.Component = " \u2003 "; }, "1.2.0", true},
      {"version stored with spaces", [](Build& b) { b.Version = " 1.2.0 "; }, "0.0.1", true},
      {"name changed", [](Build& b) { b.Name = "echo-1.2.1.zip"; }, "1.2.0", false},
      {"name with a trailing space", [](Build& b) { b.Name += " "; }, "1.2.0", false},
      {"digest changed", [](Build& b) { b.SHA256.back() = '9'; }, "1.2.0", false},
      {"digest with a space", [](Build& b) { b.SHA256 += " "; }, "1.2.0", false},
      {"component other", [](Build& b) { b.Component = "plugin-echo"; }, "1.2.0", false},
      {"component client with a leading space", [](Build& b) { b.Component = " client"; }, "1.2.0", false},
      {"version other", [](Build& b) { b.Version = "1.2.1"; }, "1.2.0", false},
      {"default version other", [](Build&) {}, "1.2.1", false},
      {"default version with a space", [](Build&) {}, "1.2.0 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build b = signedExample();
    c.change(b);
    // Trace for "version stored with spaces": " 1.2.0 " trims to "1.2.0", so the default "0.0.1"
    // is ignored and the text matches. A default of "1.2.0 " is used as passed, so it differs.
    auto r = VerifyBuildWithKey(kDevPub, c.defaultVersion, b);
    EXPECT_EQ(verifyMessage(r), c.genuine ? "genuine" : "this build's signature does not verify");
  }
}

// Key hex must decode to exactly 32 bytes. An odd digit count, 31 or 33 bytes, a non-hex digit or
// a space make it unusable. Sixty-four '1' digits decode to 32 bytes and fail only at
// verification.
TEST(VerifyBuild, KeyMustBe32Bytes) {
  std::string upper = kDevPub;
  // Upper-case hex digits decode to the same key, so this copy still verifies.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct {
    const char* name;
    std::string key;
    std::string want;
  } cases[] = {
      {"development key", kDevPub, "genuine"},
      {"upper-case digits", upper, "genuine"},
      {"empty", "", "built-in release key is unusable"},
      {"odd length", kDevPub.substr(1), "built-in release key is unusable"},
      {"31 bytes", kDevPub.substr(2), "built-in release key is unusable"},
      {"33 bytes", kDevPub + "00", "built-in release key is unusable"},
      {"not hex", "zz" + kDevPub.substr(2), "built-in release key is unusable"},
      {"with a space", " " + kDevPub.substr(1), "built-in release key is unusable"},
      {"another key", std::string(64, '1'), "this build's signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyMessage(VerifyBuildWithKey(c.key, "1.2.0", signedExample())), c.want);
  }

  // The steps run in order: an unsigned build is reported before the key.
  EXPECT_EQ(verifyMessage(VerifyBuildWithKey("", "1.2.0", example())), "this build is not signed");
  Build badSig = example();
  badSig.Sig = "!!";
  // "!!" is not Base64, yet the empty key is reported, so the key is checked before the signature
  // is decoded.
  EXPECT_EQ(verifyMessage(VerifyBuildWithKey("", "1.2.0", badSig)), "built-in release key is unusable");
}

TEST(VerifyBuild, UsesTheConfiguredKey) {
  EXPECT_EQ(BuiltInReleaseKey(), VEXARO_RELEASE_KEY);
  // The expected message follows whatever VEXARO_RELEASE_KEY holds. The development key verifies,
  // another key of 32 bytes fails the check, and anything else is unusable.
  const std::string want = BuiltInReleaseKey() == kDevPub ? "genuine"
                           : common::HexDecode(BuiltInReleaseKey()).value_or("").size() == 32
                               ? "this build's signature does not verify"
                               : "built-in release key is unusable";
  EXPECT_EQ(verifyMessage(VerifyBuild("1.2.0", signedExample())), want);
  // An unsigned build gets the same message whatever key is configured, because that check comes
  // first.
  EXPECT_EQ(verifyMessage(VerifyBuild("1.2.0", example())), "this build is not signed");
}

}  // namespace
}  // namespace vexaro::release
