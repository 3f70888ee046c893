// One package entry of the signed catalog and its signature check.
#include "core/modules/release/release.h"
#include "foundation/plugin/manager.h"
#include "fuzz/check.h"

namespace plugin = vexaro::plugin;
namespace release = vexaro::release;

namespace {
// Reads one catalog package entry into a fresh Package and passes any DecodePackage refusal on
// unchanged, so CheckStable can call it like a parser.
vexaro::common::Result<plugin::Package> parse(std::string_view text) {
  plugin::Package p;
  if (auto d = plugin::DecodePackage(text, p); !d) return std::unexpected(d.error());
  return p;
}
// The written form CheckStable compares: reading it back and writing it again must give the same
// bytes.
std::string encode(const plugin::Package& p) {
  vexaro::common::JsonWriter w;
  plugin::WritePackage(w, p);
  return w.Take();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = parse(vexaro::fuzz::Text(data, size));
  if (!p) return 0;
  vexaro::fuzz::CheckStable(*p, encode, parse, "catalog package");
  (void)release::buildSignedBytes(p->Build.Version, p->Build);
  // Verification may refuse a fuzzed entry, but a refusal must carry a message.
  auto verdict = release::VerifyBuild(p->Build.Version, p->Build);
  vexaro::fuzz::Check(verdict || !verdict.error().message().empty(), "refusal without a message");
  return 0;
}
