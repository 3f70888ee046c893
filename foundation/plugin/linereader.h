// Line reading from a plugin's output through a fixed buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace vexaro::plugin {

// A reader with a buffer of fixed size over a source that fills a buffer and
// returns the count, 0 at the end of the stream.
class BufferedReader {
 public:
  using Source = std::function<common::Result<size_t>(char* buf, size_t n)>;
  explicit BufferedReader(Source source, size_t size = 4096) : source_(std::move(source)), buf_(size) {}

 private:
  friend common::Result<std::string> readLine(BufferedReader& r, size_t limit);
  Source source_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The next line without its ending ("\n" or "\r\n"); the end of the stream
// ends a line that has at least one byte. A line longer than limit fails with
// "plugin response too large"; the end of the stream before any byte with
// "EOF"; a read error is returned as it is.
common::Result<std::string> readLine(BufferedReader& r, size_t limit);

}  // namespace vexaro::plugin
