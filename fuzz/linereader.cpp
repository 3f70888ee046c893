// Reading a plugin's reply lines from its output, however the pipe splits it.
//
// Input: buffer size, line limit, whether the stream ends in a read error,
// a seed for the read sizes, then the stream. Every line is checked against
// the rule: text up to "\n" (one "\r" before it dropped), a final line without
// "\n" when it has a byte, nothing longer than the limit.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "foundation/plugin/linereader.h"
#include "fuzz/check.h"

namespace plugin = vexaro::plugin;
using vexaro::common::Error;
using vexaro::common::Result;
using vexaro::fuzz::Check;

namespace {

constexpr std::string_view kTooLarge = "plugin response too large";
constexpr std::string_view kReadError = "read |0: broken pipe";

// The outcome the rule gives for the next line starting at pos.
struct Want {
  std::optional<std::string> line;
  std::string error;
  size_t next = 0;
};

Want want(std::string_view s, size_t pos, size_t limit, bool failAtEnd) {
  Want w;
  size_t nl = s.find('\n', pos);
  if (nl != std::string_view::npos) {
    std::string line(s.substr(pos, nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > limit)
      w.error = kTooLarge;
    else
      w.line = std::move(line);
    w.next = nl + 1;
    return w;
  }
  std::string_view rest = s.substr(pos);
  w.next = s.size();
  if (failAtEnd) {
    // The read error ends the stream: a partial line is lost with it, unless
    // it had already outgrown the limit (a "\r" still allowed for).
    w.error = rest.size() > limit + 1 ? kTooLarge : kReadError;
  } else if (rest.empty()) {
    w.error = "EOF";
  } else if (rest.size() > limit) {
    w.error = kTooLarge;
  } else {
    w.line = std::string(rest);
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t bufSize = 1 + data[0] % 64;
  size_t limit = data[1];
  bool failAtEnd = data[2] & 1;
  uint32_t seed = data[3] | 1u;
  std::string_view stream = vexaro::fuzz::Text(data + 4, size - 4);

  size_t sent = 0;
  plugin::BufferedReader reader(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (sent == stream.size()) {
          if (failAtEnd) return std::unexpected(Error(std::string(kReadError)));
          return 0;
        }
        seed = seed * 1103515245u + 12345u;
        size_t k = std::min({n, stream.size() - sent, size_t{1} + (seed >> 16) % 17});
        std::copy_n(stream.data() + sent, k, buf);
        sent += k;
        return k;
      },
      bufSize);

  size_t pos = 0;
  for (;;) {
    Want w = want(stream, pos, limit, failAtEnd);
    auto got = plugin::readLine(reader, limit);
    std::string at = "at byte " + std::to_string(pos);
    if (w.line) {
      Check(got.has_value(), "line refused", at + ": " + (got ? "" : got.error().message()));
      Check(*got == *w.line, "wrong line", at + ": " + *got);
    } else {
      Check(!got.has_value(), "line accepted", at + ": " + (got ? *got : ""));
      Check(got.error().message() == w.error, "wrong error", at + ": " + got.error().message() + " want " + w.error);
      return 0;  // a caller stops at the first failure
    }
    pos = w.next;
  }
}
