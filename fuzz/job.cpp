// A job record as the agent queue sends it.
#include "core/modules/testcontrolwire/wire.h"
#include "fuzz/check.h"

namespace wire = vexaro::testcontrolwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto job = wire::Parse<wire::Job>(vexaro::fuzz::Text(data, size));
  if (!job) return 0;
  vexaro::fuzz::CheckStable(*job, wire::Encode<wire::Job>, wire::Parse<wire::Job>, "job");
  (void)wire::Validate(job->command);
  return 0;
}
