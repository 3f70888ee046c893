// Text helpers with Unicode white space (as Go's unicode.IsSpace).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexaro::common {

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Equal under ASCII letter-case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The UTF-8 sequence at s[i] (i < s.size()): its code point and length. A
// byte that begins no well-formed sequence (overlong forms, surrogates,
// values above U+10FFFF, cut-off sequences) reads as U+FFFD of length 1,
// with valid false.
struct Rune {
  char32_t code;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  Rune r = DecodeRune(s, i);
  return r.valid ? r.size : 0;
}

// Lexical cleaning of a slash-separated path: no ".", empty or trailing
// elements, ".." resolved; a rooted path never climbs above "/", a relative
// one keeps its leading "..". The empty path is ".".
std::string CleanPath(std::string_view path);

// Empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace vexaro::common
