// The cloud agent: identity, local consent, status, the session loop with the
// control centre's agent queue, and at-most-once job execution with a journal.
//
// Lock order: mu_ may be held while the plugin host's lock is taken, never
// the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/manager.h"

namespace vexaro::agent {

// "config.json"; all members always written, in this order.
struct Config {
  bool enabled = false;
  std::string name;
  std::string session;
  int64_t consented = 0;

  bool operator==(const Config&) const = default;
};

// One execution-log entry.
struct Event {
  int64_t at = 0;
  std::string id;  // omitted when empty
  std::string op;
  std::string code;  // omitted when empty
  bool ok = false;
};

// What the management API serves.
struct Status {
  std::string peer;
  std::string version;
  Config config;
  std::string state;
  std::string error;      // omitted when empty
  std::string operation;  // omitted when empty
  std::vector<Event> events;
  std::vector<plugin::Installed> plugins;
  plugin::Level confinement;  // what the kernel holds plugin processes to
};

void WriteConfig(common::JsonWriter& w, const Config& c);
void WriteStatus(common::JsonWriter& w, const Status& s);

// Reads a saved "config.json" over the values already in config. Cloud
// control on needs a consent session and time. Errors: the JSON reader's,
// "invalid saved local consent".
common::Result<> decodeConfig(std::string_view data, Config& config);

// One journal entry: the job as received and, once there is one, its reply.
struct Journal {
  testcontrolwire::Job job;
  std::optional<testcontrolwire::Reply> reply;
};
std::string EncodeJournal(const Journal& j);
common::Result<Journal> ParseJournal(std::string_view text);

// Restricts the state directory to the current user (Linux form: a real
// directory owned by the effective user, mode 0700).
// Error: "protect agent state: <reason> (<path>)".
common::Result<> protectDirectory(const std::string& directory);

// Settings that tests may change; the product uses the defaults.
struct Options {
  plugin::Timing pluginTiming;
  std::optional<plugin::Kernel> pluginKernel;  // the running kernel's when absent
  std::chrono::milliseconds requestTimeout{27000};
  // Every timed wait of the loop goes through this: the pause after a session
  // (3 s), the re-check while cloud control is off (1 s) and the back-off
  // after a failed exchange. It must return once d has passed or ctx has
  // ended, whichever comes first; for the pause and the re-check ctx also
  // ends on the `changed` signal. Empty: ctx.Sleep(d).
  std::function<void(const common::Context& ctx, std::chrono::milliseconds d)> onWait;
};

class Agent {
 public:
  // Errors: "HTTPS control centre required", "invalid agent identity",
  // "invalid saved local consent", and those of the files and the plugin host.
  static common::Result<std::unique_ptr<Agent>> New(const std::string& root, const std::string& base,
                                                    Options options = {});
  ~Agent();

  plugin::Manager& Plugins();
  // Error: "name must contain 1–128 bytes" or the write error.
  common::Result<> Configure(bool enabled, std::string_view name);
  common::Result<> SetPlugin(const std::string& id, bool enabled);
  Status Snapshot();
  const std::string& Peer() const;

  // The session loop; returns only when stop is cancelled, after closing the
  // plugin host.
  void Run(const common::Context& stop);

 private:
  struct Impl;  // agent_impl.h
  explicit Agent(std::unique_ptr<Impl> impl);
  friend Impl& internals(Agent& agent);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexaro::agent
