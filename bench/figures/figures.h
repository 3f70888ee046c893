// The three figures; each prints one JSON line on standard output.
#pragma once

#include "bench/figures/harness.h"

namespace vexaro::figures {

// The first Execute on an installed, enabled plugin whose process is not
// running, from a 64 MiB-class package, against sha256sum + unzip -p + sync.
void PluginStart(const Options& o);
// Execute of an echo command on a running plugin, against the same JSON lines
// exchanged with the same child over plain pipes.
void PluginCall(const Options& o);
// One job from queuing to the acknowledged result through the agent on
// loopback HTTPS, against the bare exchanges and journal writes.
void Job(const Options& o);

}  // namespace vexaro::figures
