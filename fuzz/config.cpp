// "config.json", the saved local consent, read the way the agent reads it at
// start-up: through Agent::New over a real state directory.
#include <fstream>
#include <memory>

#include "foundation/agent/agent.h"
#include "fuzz/check.h"
#include "fuzz/tempdir.h"

namespace agent = vexaro::agent;
namespace wire = vexaro::testcontrolwire;
using vexaro::fuzz::Check;

namespace {

constexpr const char* kBase = "https://127.0.0.1:1";

vexaro::fuzz::TempDir& state() {
  static vexaro::fuzz::TempDir dir("vexaro-fuzz-config");
  return dir;
}

void put(std::string_view bytes) {
  std::ofstream out(state() / "config.json", std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good(), "writing config.json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put(vexaro::fuzz::Text(data, size));
  auto a = agent::Agent::New(state().str(), kBase);
  if (!a) {
    Check(a.error().message() == "invalid saved local consent", "unexpected start-up error", a.error().message());
    return 0;
  }
  agent::Config cfg = (*a)->Snapshot().config;
  a->reset();
  if (cfg.enabled)
    Check(wire::IsHexID(cfg.session) && cfg.consented > 0, "cloud control on without a consent session");

  // What the agent would save of it loads back unchanged.
  vexaro::common::JsonWriter w;
  agent::WriteConfig(w, cfg);
  put(w.str());
  auto again = agent::Agent::New(state().str(), kBase);
  Check(again.has_value(), "saved consent refused at the next start", w.str());
  Check((*again)->Snapshot().config == cfg, "saved consent changes at the next start", w.str());
  return 0;
}
