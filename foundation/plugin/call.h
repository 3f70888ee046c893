// Starting a plugin and one exchange with it, as the plugin host does both:
// shared by the Manager and by the publisher tool's trial run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/confine.h"
#include "foundation/plugin/process.h"

namespace vexaro::plugin {

inline constexpr const char* kCrashed = "Plugin exited or returned an invalid response";

// A reply the host makes itself: the command's id, ok false, code, error.
testcontrolwire::Reply HostReply(const std::string& id, std::string code, std::string error);

// Starts the "plugin.exe" in dir (an absolute plugin folder inside the
// plugins folder of stateDir), confined by what permissions grant on
// kernel, with dir/data as its private folder (made when missing) and the
// host's environment reduced to the plugin's. stderrFd receives standard
// error; -1 discards it. Errors: those of the folder, the sandbox and the start.
common::Result<std::shared_ptr<Process>> StartPlugin(const std::string& stateDir, const std::string& dir,
                                                     const std::vector<std::string>& permissions,
                                                     const Kernel& kernel, int stderrFd = -1);

// The request line for a command: compact JSON and a line feed.
std::string RequestLine(std::string_view actor, std::string_view session, const testcontrolwire::Command& command);

// One request on a running process and its reply line, waiting at most
// timeout or until ctx ends. Always answers: the plugin's reply (or the
// host's "plugin_crashed" when none came), or, with gaveUp set, the host's
// "plugin_timeout" or "canceled". The process must be stopped after giving
// up and after any "plugin_crashed".
struct Outcome {
  testcontrolwire::Reply reply;
  bool gaveUp = false;
};
Outcome Call(const std::shared_ptr<Process>& proc, const common::Context& ctx, std::chrono::milliseconds timeout,
             std::string_view actor, std::string_view session, const testcontrolwire::Command& command);

}  // namespace vexaro::plugin
