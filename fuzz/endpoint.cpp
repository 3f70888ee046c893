// The endpoint file a running instance leaves for the next one to find.
#include "core/common/json.h"
#include "foundation/desktop/lock.h"
#include "fuzz/check.h"

namespace desktop = vexaro::desktop;

namespace {
// The form Lock::Publish writes.
std::string encode(const desktop::Endpoint& e) {
  vexaro::common::JsonWriter w;
  w.BeginObject().Key("url").String(e.URL).Key("token").String(e.Token).EndObject();
  return w.Take();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = desktop::parseEndpoint(vexaro::fuzz::Text(data, size));
  if (!e) return 0;
  vexaro::fuzz::CheckStable(*e, encode, desktop::parseEndpoint, "endpoint");
  return 0;
}
