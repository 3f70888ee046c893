// Ctrl+C and SIGTERM for the publisher tool's trial run.
#pragma once

#include <thread>

#include "core/common/context.h"

namespace vexaro::publish {

// From now on SIGINT and SIGTERM cancel ctx instead of ending the process,
// so that a trial run still stops its plugin and removes its temporary
// folder. Call before any other thread starts (they inherit the blocked
// signals); the watcher ends with the returned thread.
std::jthread CancelOnSignals(const common::Context& ctx);

}  // namespace vexaro::publish
