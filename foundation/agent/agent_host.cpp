// Test helper: one agent on a state directory, running its loop until the
// process is killed. Usage: agent_host <state directory> <control centre URL>
#include <cstdio>

#include "core/common/context.h"
#include "foundation/agent/agent.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_host <state directory> <control centre URL>\n");
    return 2;
  }
  auto agent = vexaro::agent::Agent::New(argv[1], argv[2]);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().message().c_str());
    return 1;
  }
  vexaro::common::Context stop;
  (*agent)->Run(stop);
  return 0;
}
