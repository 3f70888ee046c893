// Properties the fuzz targets hold the readers to. A broken property aborts,
// so that libFuzzer and the corpus driver both report the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vexaro::fuzz {

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

inline std::string_view Text(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a reader accepted and a writer wrote must read back to the same
// written form: the stored and sent records survive a save and a load.
template <class T, class Encode, class Parse>
void CheckStable(const T& first, Encode encode, Parse parse, std::string_view what) {
  std::string once = encode(first);
  auto again = parse(once);
  if (!again) Broken(std::string(what) + ": written record does not read back", once);
  std::string twice = encode(*again);
  if (twice != once) Broken(std::string(what) + ": written record changes on reading", once + "\n" + twice);
}

}  // namespace vexaro::fuzz
