// A journal entry as found on disk after a crash or a restart.
#include "foundation/agent/agent.h"
#include "fuzz/check.h"

namespace agent = vexaro::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entry = agent::ParseJournal(vexaro::fuzz::Text(data, size));
  if (!entry) return 0;
  vexaro::fuzz::CheckStable(*entry, agent::EncodeJournal, agent::ParseJournal, "journal");
  return 0;
}
