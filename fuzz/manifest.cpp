// "plugin.json" as it comes out of a package.
#include "foundation/plugin/sdk.h"
#include "fuzz/check.h"

namespace plugin = vexaro::plugin;
using vexaro::fuzz::Check;

namespace {
// DecodeManifest fills m in place, and this wraps it as a Result; its error is returned as it is.
vexaro::common::Result<plugin::Manifest> parse(std::string_view text) {
  plugin::Manifest m;
  if (auto r = plugin::DecodeManifest(text, m); !r) return std::unexpected(r.error());
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parse(vexaro::fuzz::Text(data, size));
  if (!m) return 0;
  vexaro::fuzz::CheckStable(*m, plugin::EncodeManifest, parse, "manifest");
  // The checks below apply only to manifests that pass Validate; one that decodes but is invalid
  // stops here.
  if (!m->Validate()) return 0;
  Check(plugin::ValidID(m->ID), "valid manifest with an invalid id", m->ID);
  for (const auto& op : m->Operations) Check(m->Allows(op), "listed operation not allowed", op);
  // Validity must survive encoding: a valid manifest, encoded and parsed back, has to validate
  // again.
  auto again = parse(plugin::EncodeManifest(*m));
  Check(again && again->Validate().has_value(), "valid manifest refused after a round trip");
  return 0;
}
