// The signed catalog document as the console fetches it: read, and every
// package entry checked.
#include "core/modules/release/release.h"
#include "foundation/console/server.h"
#include "fuzz/check.h"

namespace console = vexaro::console;

namespace {
// The form /api/catalog serves: absent lists as null.
std::string encode(const console::Catalog& c) {
  vexaro::common::JsonWriter w;
  w.BeginObject().Key("version").String(c.version).Key("packages");
  if (c.packages) {
    w.BeginArray();
    for (const auto& p : *c.packages) vexaro::plugin::WritePackage(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("downloads");
  if (c.downloads) {
    w.BeginArray();
    for (const auto& b : *c.downloads) vexaro::release::WriteBuild(w, b);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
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
