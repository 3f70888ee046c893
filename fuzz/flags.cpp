// The command line: the input's NUL-separated parts are the arguments.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/application/flags.h"
#include "fuzz/check.h"

namespace application = vexaro::application;
using vexaro::fuzz::Check;

namespace {

// The usage text as "-h" shows it; every failure must show the same.
const std::string& usage() {
  static const std::string text = [] {
    std::string out;
    std::vector<std::string> help{"-h"};
    (void)application::ParseFlags("base", help, out);
    return out;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vexaro::fuzz::Text(data, size);
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::string out;
  auto flags = application::ParseFlags("base", args, out);
  if (flags) {
    Check(out.empty(), "output on success", out);
  } else if (flags.error().Is(application::ErrHelp())) {
    Check(out == usage(), "help output", out);
  } else {
    Check(out == flags.error().message() + "\n" + usage(), "failure output", out);
  }

  // The quoted form used in messages is one printable line.
  std::string quoted = application::goQuote(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quotes", quoted);
  for (unsigned char c : quoted) Check(c >= 0x20 && c != 0x7F, "control byte in quoted text", quoted);
  return 0;
}
