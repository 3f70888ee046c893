/*
 * Converts bytes to and from hexadecimal and Base64, and to base58, each function handling the
 * whole input in one pass and returning a new string. Decoders report malformed input as nullopt
 * instead of skipping it, except that Base64Decode first drops CR and LF. Tables map digit values
 * to characters, and a table built at compile time maps characters back to Base64 values.
 */
#include "core/common/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace vexaro::common {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of each byte in the Base64 alphabet, -1 outside it.
constexpr std::array<int8_t, 256> kB64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}();

// The unsigned cast keeps a negative char from indexing before the table.
int b64Value(char c) { return kB64Values[static_cast<unsigned char>(c)]; }
}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, for example 0x9f gives kHex[9] then kHex[15], "9f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "9F" gives 9 << 4 | 15 = 0x9f.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // (n + 2) / 3 * 4 is the padded length, for example 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, split from the top into four 6-bit indices.
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second with four zero low bits, and "==" completes the
    // quantum, so "f" gives "Zg==".
    uint32_t v = at(i) << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  // A copy is made only when CR or LF is present; otherwise text is decoded as given.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text)
      if (c != '\n' && c != '\r') clean.push_back(c);
    // text now views clean, which lives until the function returns.
    text = clean;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  if (text.empty()) return out;
  // Sized for 3 bytes per quantum and trimmed at the end once the padding is known.
  out.resize(text.size() / 4 * 3);
  char* o = out.data();
  // Every quantum but the last has no padding.
  const size_t body = text.size() - 4;
  for (size_t i = 0; i < body; i += 4) {
    int a = b64Value(text[i]), b = b64Value(text[i + 1]), c = b64Value(text[i + 2]), d = b64Value(text[i + 3]);
    // The OR of the four values is negative exactly when any of them is -1.
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8 & 255);
    *o++ = static_cast<char>(v & 255);
  }
  std::string_view last = text.substr(body);
  // Characters before the padding are still checked, so "Z===" (pad 2, "=" at index 1) and "=Zg="
  // (pad 1, "=" at index 0) both fail.
  int pad = last[3] == '=' ? (last[2] == '=' ? 2 : 1) : 0;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = 0;  // a checked "=" of the final quantum
    if (k < 4 - pad) {
      d = b64Value(last[k]);
      if (d < 0) return std::nullopt;
    }
    v = v << 6 | static_cast<uint32_t>(d);
  }
  *o++ = static_cast<char>(v >> 16);
  // Pad 2 yields one byte, pad 1 two, pad 0 three; "Zm8=" gives "fo".
  if (pad < 2) *o++ = static_cast<char>(v >> 8 & 255);
  if (pad < 1) *o++ = static_cast<char>(v & 255);
  // Shrinks out to the bytes actually written, dropping the slots reserved for padding.
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Repeated division of the big-endian number by 58.
  std::vector<uint8_t> num(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  while (!num.empty()) {
    uint32_t rem = 0;
    std::vector<uint8_t> quot;
    quot.reserve(num.size());
    for (uint8_t b : num) {
      // rem is below 58, so cur stays below 58 * 256; quot skips leading zeros, so num shrinks
      // until it is empty.
      uint32_t cur = rem << 8 | b;
      uint32_t q = cur / 58;
      rem = cur % 58;
      if (!quot.empty() || q != 0) quot.push_back(static_cast<uint8_t>(q));
    }
    // Digits come out least significant first and are reversed after the "1"s are appended; 0x3a
    // (58) gives remainder 0 then 1, hence "21".
    digits.push_back(kB58[rem]);
    num = std::move(quot);
  }
  digits.append(zeros, '1');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace vexaro::common
