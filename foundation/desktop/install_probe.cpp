// Test helper for the per-user installation. "install" and "uninstall" run
// those operations for the role "base" and print "ok" or "error: <message>";
// "wait" keeps the program running until standard input ends, installing
// (as "install" does) for every line "install" it reads; anything else
// reports how the program was started (program file, folder, arguments), which
// is what a copy started from a desktop entry prints.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/desktop/install.h"

namespace {

bool report(const vexaro::common::Result<>& r) {
  if (r) std::printf("ok\n");
  else std::printf("error: %s\n", r.error().message().c_str());
  std::fflush(stdout);
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::string action = argc > 1 ? argv[1] : "";
  if (action == "install" || action == "uninstall") {
    return report(action == "install" ? vexaro::desktop::Install("base") : vexaro::desktop::Uninstall("base")) ? 0 : 1;
  }
  if (action == "wait") {
    std::printf("waiting\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);)
      if (line == "install") report(vexaro::desktop::Install("base"));
    return 0;
  }
  char exe[PATH_MAX + 1] = {};
  char cwd[PATH_MAX + 1] = {};
  if (readlink("/proc/self/exe", exe, PATH_MAX) < 0 || getcwd(cwd, sizeof cwd) == nullptr) return 2;
  std::printf("exe=%s\ncwd=%s\n", exe, cwd);
  for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
  return 0;
}
