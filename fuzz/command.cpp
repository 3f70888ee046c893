// The command grammar over a command record read from the input.
#include "core/modules/testcontrolwire/wire.h"
#include "fuzz/check.h"

namespace wire = vexaro::testcontrolwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto command = wire::Parse<wire::Command>(vexaro::fuzz::Text(data, size));
  if (!command) return 0;
  vexaro::fuzz::CheckStable(*command, wire::Encode<wire::Command>, wire::Parse<wire::Command>, "command");
  auto verdict = wire::Validate(*command);
  (void)wire::ValidateComputer(*command);
  (void)wire::ValidKey(command->key);
  (void)wire::ComputerKey(command->key);
  if (!verdict) {
    vexaro::fuzz::Check(!verdict.error().message().empty(), "refusal without a message");
    return 0;
  }
  // An accepted command is still accepted after travelling once more:
  // the journal stores it written and the agent reads it back.
  auto again = wire::Parse<wire::Command>(wire::Encode(*command));
  vexaro::fuzz::Check(again && wire::Validate(*again).has_value(), "accepted command refused after a round trip",
                      wire::Encode(*command));
  return 0;
}
