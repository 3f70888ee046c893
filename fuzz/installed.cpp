// "installed.json", the stored record of an installed plugin.
#include "foundation/plugin/manager.h"
#include "fuzz/check.h"

namespace plugin = vexaro::plugin;

namespace {
// Adapts DecodeInstalled, which fills an out-parameter, into a Result so CheckStable can pair it
// with EncodeInstalled. A decode error is passed on unchanged.
vexaro::common::Result<plugin::Installed> parse(std::string_view text) {
  plugin::Installed r;
  if (auto d = plugin::DecodeInstalled(text, r); !d) return std::unexpected(d.error());
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rec = parse(vexaro::fuzz::Text(data, size));
  // Input that fails to decode is rejected quietly; only decoded records are round-tripped.
  if (!rec) return 0;
  vexaro::fuzz::CheckStable(*rec, plugin::EncodeInstalled, parse, "installed");
  (void)rec->Manifest.Validate();
  (void)vexaro::release::VerifyBuild(rec->Build.Version, rec->Build);
  return 0;
}
