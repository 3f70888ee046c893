// The body of an agent-queue answer: only its first JSON value counts.
#include "core/modules/testcontrolwire/wire.h"
#include "fuzz/check.h"

namespace wire = vexaro::testcontrolwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = wire::ParseJobAnswer(vexaro::fuzz::Text(data, size));
  if (!answer) return 0;
  vexaro::fuzz::CheckStable(*answer, wire::Encode<wire::JobAnswer>, wire::ParseJobAnswer, "job answer");
  return 0;
}
