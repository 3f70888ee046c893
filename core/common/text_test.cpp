/*
 * Table tests for DecodeRune, Utf8SequenceLength and CleanPath, each case named by its label or
 * its input.
 */
#include "core/common/text.h"

#include <gtest/gtest.h>

namespace vexaro::common {
namespace {

// Every malformed case expects U+FFFD with size 1 and valid false, so a caller can step one byte
// past any bad lead.
TEST(TextTest, DecodeRuneTakesWellFormedSequencesOnly) {
  struct {
    const char* name;
    std::string text;
    char32_t code;
    size_t size;
    bool valid;
  } cases[] = {
      {"ASCII", "a", U'a', 1, true},
      {"two bytes", "\u00e9", 0xE9, 2, true},
      {"three bytes", "\u4e2d", 0x4E2D, 3, true},
      {"four bytes", "\U0001F600", 0x1F600, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong space, two bytes", "\xC0\xA0", 0xFFFD, 1, false},
      {"overlong space, three bytes", "\xE0\x80\xA0", 0xFFFD, 1, false},
      {"overlong, four bytes", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"cut off", "\xE4\xB8", 0xFFFD, 1, false},
      {"lone continuation byte", "\x80z", 0xFFFD, 1, false},
      {"bad continuation", "\xE4z\xAD", 0xFFFD, 1, false},
      {"never a lead byte", "\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
    // Utf8SequenceLength must agree with DecodeRune: the size when valid, 0 otherwise.
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.valid ? c.size : 0);
  }
}

// Rooted inputs never climb above "/" (the passwd case loses both ".."), while relative ones keep
// excess ".." in front.
TEST(TextTest, CleanPathResolvesLexically) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"../../x/..", "../.."},
      {"./a/", "a"},
  };
  // The input is printed in quotes so that an empty one is visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace vexaro::common
