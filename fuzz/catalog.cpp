// The signed catalog document as the console fetches it: read, and every
// package entry checked.
#include "core/modules/release/release.h"
#include "foundation/console/server.h"
#include "fuzz/check.h"

namespace console = vexaro::console;

namespace {
std::string encode(const console::Catalog& c) {
  vexaro::common::JsonWriter w;
  console::WriteCatalog(w, c);
  return w.Take();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = console::parseCatalog(vexaro::fuzz::Text(data, size));
  if (!c) {
    vexaro::fuzz::Check(!c.error().message().empty(), "refusal without a message");
    return 0;
  }
  vexaro::fuzz::CheckStable(*c, encode, console::parseCatalog, "catalog");
  return 0;
}
