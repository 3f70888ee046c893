/*
 * Tests readLine with an in-memory source that hands out text in chunks of 1, 3, 7 or 16 bytes
 * through a 16-byte buffer. Line ends, "\r\n" pairs and the limit therefore fall on every kind of
 * read boundary. lines() drains a reader and reports the message that ended it.
 */
#include "foundation/plugin/linereader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vexaro::plugin {
namespace {

// A source that hands out text at most chunk bytes per read, then the end
// (or an error).
BufferedReader readerOf(std::string text, size_t chunk, bool failAtEnd = false) {
  // std::function copies the lambda, and the lambda is not mutable, so the read position lives on
  // the heap and is shared by every copy.
  auto pos = std::make_shared<size_t>(0);
  // The 16-byte buffer makes each 40-byte line span several fills.
  return BufferedReader(
      [text = std::move(text), chunk, pos, failAtEnd](char* buf, size_t n) -> common::Result<size_t> {
        // The room in the buffer, the chunk size and what is left, whichever is least. With 40
        // bytes left, chunk 7 and a 16-byte buffer, 7 bytes are taken.
        size_t take = std::min({n, chunk, text.size() - *pos});
        // With failAtEnd, a used-up text gives an error where it would give 0.
        if (take == 0 && failAtEnd) return common::Fail("broken pipe");
        std::memcpy(buf, text.data() + *pos, take);
        *pos += take;
        return take;
      },
      16);
}

std::vector<std::string> lines(BufferedReader& r, size_t limit, std::string* last) {
  std::vector<std::string> out;
  while (true) {
    auto line = readLine(r, limit);
    // A clean end leaves "EOF" in *last.
    if (!line) {
      *last = line.error().message();
      return out;
    }
    out.push_back(*line);
  }
}

TEST(ReadLine, EndingsPiecesAndLimit) {
  const std::string x40(40, 'x');
  struct {
    const char* what;
    std::string text;
    size_t limit;
    std::vector<std::string> want;
    std::string end;
  } cases[] = {
      {"line feeds", "a\nbc\n\n", 100, {"a", "bc", ""}, "EOF"},
      {"carriage return and line feed", "a\r\nb\r\n", 100, {"a", "b"}, "EOF"},
      {"lone carriage return stays", "a\rb\n", 100, {"a\rb"}, "EOF"},
      {"last line without ending", "a\nlast", 100, {"a", "last"}, "EOF"},
      {"nothing", "", 100, {}, "EOF"},
      {"longer than the buffer, joined", x40 + "\n", 100, {x40}, "EOF"},
      {"exactly the limit", x40 + "\n", 40, {x40}, "EOF"},
      {"exactly the limit with CR LF", x40 + "\r\n", 40, {x40}, "EOF"},
      {"exactly the limit at the end", x40, 40, {x40}, "EOF"},
      {"one byte over", x40 + "x\n", 40, {}, "plugin response too large"},
      {"one byte over with CR LF", x40 + "x\r\n", 40, {}, "plugin response too large"},
      {"one byte over at the end", x40 + "x", 40, {}, "plugin response too large"},
      {"far over", std::string(1000, 'y') + "\n", 40, {}, "plugin response too large"},
  };
  for (const auto& c : cases) {
    // Every chunk size moves the buffer boundaries, "\r" and "\n" included.
    for (size_t chunk : {1, 3, 7, 16}) {
      auto r = readerOf(c.text, chunk);
      std::string end;
      // Chunk 1 brings "\r" and "\n" in separate reads. "exactly the limit with CR LF" then needs
      // readLine's one byte of room for the "\r".
      EXPECT_EQ(lines(r, c.limit, &end), c.want) << c.what << ", chunk " << chunk;
      EXPECT_EQ(end, c.end) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(ReadLine, ReadErrorIsReturned) {
  // Trace with a 16-byte buffer and chunk 4. The first read gives "ok\np", and "ok" is returned.
  // The next call appends "p", "arti" and "al", then the source fails. The partial line is
  // dropped, and the error is returned in its place.
  auto r = readerOf("ok\npartial", 4, true);
  EXPECT_EQ(readLine(r, 100).value(), "ok");
  auto broken = readLine(r, 100);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "broken pipe");
}

}  // namespace
}  // namespace vexaro::plugin
