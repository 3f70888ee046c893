/*
 * Reads one line per call from a BufferedReader. It refills the buffer from the source whenever
 * pos_ reaches end_, and it leaves any bytes after the newline in the buffer for the next call.
 */
#include "foundation/plugin/linereader.h"

#include <algorithm>

namespace vexaro::plugin {

common::Result<std::string> readLine(BufferedReader& r, size_t limit) {
  std::string line;
  while (true) {
    // pos_ and end_ persist across calls, so the buffer is refilled only once it is used up.
    if (r.pos_ == r.end_) {
      auto n = r.source_(r.buf_.data(), r.buf_.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (line.empty()) return common::Fail("EOF");
        // At the end no "\r" is removed, so the limit applies directly. 41 bytes with limit 40
        // fail.
        if (line.size() > limit) return common::Fail("plugin response too large");
        return line;
      }
      r.pos_ = 0;
      r.end_ = *n;
    }
    const char* begin = r.buf_.data() + r.pos_;
    const char* end = r.buf_.data() + r.end_;
    const char* nl = std::find(begin, end, '\n');
    line.append(begin, nl);
    if (nl != end) {
      // Skip the "\n" itself.
      r.pos_ = static_cast<size_t>(nl - r.buf_.data()) + 1;
      // Only one "\r" directly before the "\n" goes; a "\r" elsewhere stays in the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return common::Fail("plugin response too large");
      return line;
    }
    // The whole buffer is taken. Since the check comes after the append, the line can hold up to
    // limit + 1 + the buffer size before it fails.
    r.pos_ = r.end_;
    // One byte of room for a "\r" that a following "\n" would remove.
    if (line.size() > limit + 1) return common::Fail("plugin response too large");
  }
}

}  // namespace vexaro::plugin
