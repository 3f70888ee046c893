// A plugin's reply line, and the reply inside a job or report.
#include "core/modules/testcontrolwire/wire.h"
#include "fuzz/check.h"

namespace wire = vexaro::testcontrolwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = wire::Parse<wire::Reply>(vexaro::fuzz::Text(data, size));
  if (!reply) return 0;
  vexaro::fuzz::CheckStable(*reply, wire::Encode<wire::Reply>, wire::Parse<wire::Reply>, "reply");
  return 0;
}
