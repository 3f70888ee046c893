#include "core/common/encoding.h"

#include <gtest/gtest.h>

namespace vexaro::common {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(HexDecode("009FfF"), std::string("\x00\x9f\xff", 3));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_EQ(HexDecode(""), "");
}

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain);
  }
}

TEST(Base64, StrictDecoding) {
  struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9v\nYmFy", "foobar"},     // line feeds are skipped
      {"Zm9v\r\nYmE=\n", "fooba"},  // and carriage returns, also at the end
      {"Zm9vYmE", std::nullopt},    // padding required
      {"Zm9v YmFy", std::nullopt},  // a space is not skipped
      {" Zm9vYmFy", std::nullopt},
      {"Zm9vYmFy ", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm9-YmFy", std::nullopt},  // URL alphabet refused
      {"Zg==Zg==", std::nullopt},  // padding only at the end
      {"Z===", std::nullopt},
      {"=Zg=", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.want);
  }
}

TEST(Base64, EveryByteValue) {
  // All 256 byte values round-trip, at every offset of a quantum.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t cut = 0; cut < 3; ++cut) EXPECT_EQ(Base64Decode(Base64Encode(all.substr(cut))), all.substr(cut));
  // A byte outside the alphabet is refused in the body and in the last quantum.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    if (alphabet.find(c) != std::string::npos || c == '\n' || c == '\r') continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(Base64Decode(std::string("Zm9v") + c + "mFy"), std::nullopt);
    EXPECT_EQ(Base64Decode(std::string("Zm9vYm") + c + "y"), std::nullopt);
  }
}

TEST(Base58, BitcoinAlphabetAndLeadingZeros) {
  EXPECT_EQ(Base58Encode(""), "");
  EXPECT_EQ(Base58Encode(std::string("\x00\x00", 2)), "11");
  EXPECT_EQ(Base58Encode("hello world"), "StV1DL6CwTryKyV");
  EXPECT_EQ(Base58Encode(std::string("\x00\x01", 2)), "12");
  EXPECT_EQ(Base58Encode("\x3a"), "21");  // 58 = "21"
}

}  // namespace
}  // namespace vexaro::common
