/*
 * Blocks SIGINT and SIGTERM in the calling thread, then a thread polls for either every 100 ms and
 * cancels the context on the first.
 */
#include <signal.h>

#include "tools/publish/signals.h"

namespace vexaro::publish {

std::jthread CancelOnSignals(const common::Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::jthread([ctx, set](std::stop_token stop) {
    timespec tick{0, 100'000'000};
    while (!stop.stop_requested())
      if (sigtimedwait(&set, nullptr, &tick) > 0) return ctx.Cancel();
  });
}

}  // namespace vexaro::publish
