// vexaro-bench-figures <plugin-start|plugin-call|job> [--runs N] [--work DIR]
//                      [--calls N] [--exe-bytes N]
//
// Prints one JSON line per figure on standard output; progress goes to
// standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "bench/figures/figures.h"

int main(int argc, char** argv) {
  using namespace vexaro::figures;
  try {
    if (argc < 2) Die("usage: vexaro-bench-figures <plugin-start|plugin-call|job> [--runs N] [--work DIR]");
    std::string_view what = argv[1];
    Options o = ParseOptions(argc, argv, 2);
    if (what == "plugin-start") {
      PluginStart(o);
    } else if (what == "plugin-call") {
      PluginCall(o);
    } else if (what == "job") {
      Job(o);
    } else {
      Die("unknown figure " + std::string(what));
    }
  } catch (const Failure& e) {
    std::fprintf(stderr, "figures: %s\n", e.what());
    return 1;
  }
  return 0;
}
