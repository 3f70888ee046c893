// "config.json", the saved local consent, read over the defaults the way the
// agent reads it at start-up.
#include "foundation/agent/agent.h"
#include "fuzz/check.h"

namespace agent = vexaro::agent;
namespace wire = vexaro::testcontrolwire;
using vexaro::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::Config cfg;
  cfg.name = "host";  // the agent starts from the host name
  auto r = agent::decodeConfig(vexaro::fuzz::Text(data, size), cfg);
  if (!r) {
    Check(!r.error().message().empty(), "refusal without a message");
    return 0;
  }
  if (cfg.enabled)
    Check(wire::IsHexID(cfg.session) && cfg.consented > 0, "cloud control on without a consent session");

  // What the agent would save of it loads back unchanged, over defaults that
  // differ in every member.
  vexaro::common::JsonWriter w;
  agent::WriteConfig(w, cfg);
  agent::Config again{!cfg.enabled, cfg.name + "x", cfg.session + "x", cfg.consented ^ 1};
  auto back = agent::decodeConfig(w.str(), again);
  Check(back.has_value(), "saved consent refused at the next start", w.str());
  Check(again == cfg, "saved consent changes at the next start", w.str());
  return 0;
}
