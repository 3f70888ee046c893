/*
 * Trims white space, compares under ASCII case folding, decodes one UTF-8 sequence strictly, and
 * cleans slash paths lexically. TrimSpace peels one space at a time, each found by leadingSpace or
 * trailingSpace, which test a single ASCII byte before the multi-byte list.
 */
#include "core/common/text.h"

#include <cstdint>
#include <vector>

namespace vexaro::common {

namespace {

// Unicode white space beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the one space that begins s, or 0, which ends TrimSpace's loop.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

// Only A–Z are folded, so every other byte must match exactly; different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// s[i] is read unchecked, so i must be below s.size(). Lead byte 0xC3 gives n = 2 and cp = 0x03;
// continuation 0xA9 then makes cp = 0x03 << 6 | 0x29 = 0xE9.
Rune DecodeRune(std::string_view s, size_t i) {
  constexpr Rune kBroken{0xFFFD, 1, false};
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  size_t n;
  char32_t cp;
  // Starting at 0xC2 turns away 0xC0 and 0xC1, which only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return kBroken;
  }
  if (i + n > s.size()) return kBroken;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kBroken;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return kBroken;
  if (cp >= 0xD800 && cp <= 0xDFFF) return kBroken;
  return {cp, n, true};
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t climbs = 0;  // leading ".." of a relative path
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      parts.push_back(elem);
    } else if (!parts.empty()) {
      parts.pop_back();
    } else if (!rooted) {
      ++climbs;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < climbs; ++k) out += k == 0 ? ".." : "/..";
  for (auto e : parts) {
    // No slash is added after the root "/" or at the very start.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(e);
  }
  return out.empty() ? "." : out;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace vexaro::common
