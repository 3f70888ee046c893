// Child program of buildinfo_test. Makes many first calls of Version at once
// and prints "one <version>" when they all agree; after a line on standard
// input (the parent has replaced this program's file meanwhile) it prints
// Version again.
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/modules/buildinfo/buildinfo.h"

int main() {
  constexpr int kCallers = 16;
  std::vector<std::string> seen(kCallers);
  std::latch start(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = vexaro::buildinfo::Version();
      });
  }
  bool one = true;
  for (const auto& s : seen) one = one && s == seen[0];
  std::cout << (one ? "one " : "several ") << seen[0] << std::endl;

  std::string line;
  std::getline(std::cin, line);
  std::cout << vexaro::buildinfo::Version() << std::endl;
  return 0;
}
