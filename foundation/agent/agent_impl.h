// Inside the cloud agent: its fields, the session loop, job execution and the
// journal. Only agent.cpp, protect_posix.cpp and the agent's tests include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/https/client.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "foundation/plugin/manager.h"

namespace vexaro::agent {

inline constexpr std::chrono::milliseconds kPause{3000};
inline constexpr std::chrono::milliseconds kOffRecheck{1000};
inline constexpr std::chrono::milliseconds kDisableTimeout{5000};
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kBackoffDoublingBelow{15000};
inline constexpr size_t kJournalLimit = 4194304;
inline constexpr int64_t kJournalMaxAgeMillis = 21600000;
inline constexpr size_t kMaxEvents = 100;
inline constexpr const char* kUncertainError = "Agent restarted after acceptance; operation was not repeated";
inline constexpr const char* kInvalidJournal = "invalid journal; refusing execution";

// The answer to a 403: recognised by identity, not by text.
const common::Error& errRevoked();

void WriteEvent(common::JsonWriter& w, const Event& e);

// The wake-up signal of capacity one: Notify never blocks and a pending
// wake-up is kept until a wait consumes it.
class Signal {
 public:
  void Notify();
  // Waits through options.onWait for d, or less when ctx ends or a wake-up
  // arrives (a pending one ends the wait at once). The wake-up is consumed.
  void Wait(const common::Context& ctx, std::chrono::milliseconds d, const Options& options);

 private:
  std::mutex mu_;
  bool pending_ = false;                 // guarded by mu_
  std::optional<common::Context> wait_;  // guarded by mu_; the wait in progress
};

struct Agent::Impl {
  std::mutex mu;
  std::string root;
  std::string base;
  std::string peer;
  std::string key;
  Config config;                              // guarded by mu
  std::unique_ptr<plugin::Manager> plugins;
  std::string state = "off";                  // guarded by mu
  std::string lastError;                      // guarded by mu
  std::string operation;                      // guarded by mu
  std::deque<Event> events;                   // guarded by mu
  std::optional<common::Context> cancel;      // guarded by mu; the running session
  Signal changed;
  std::unique_ptr<https::Client> client;
  Options options;

  std::string journalDir() const;
  std::string journalPath(std::string_view id) const;

  // Configure from step 2 on; mu is held by the caller.
  common::Result<> configureLocked(bool enabled, std::string name);
  // A copy of cfg with a fresh consent session.
  Config newConsent(Config cfg) const;
  common::Result<> saveConfig(const Config& cfg) const;

  void setState(std::string_view word, const std::optional<common::Error>& err);
  void record(const testcontrolwire::Command& command, const testcontrolwire::Reply& reply);

  // One signed exchange with the agent queue.
  common::Result<std::optional<testcontrolwire::Job>> request(const common::Context& ctx, const Config& cfg,
                                                              testcontrolwire::Agent report);

  common::Result<Journal> execute(const common::Context& ctx, const Config& cfg,
                                  const testcontrolwire::Job& job);
  common::Result<std::optional<Journal>> pending(std::string_view session);
  common::Result<> saveJournal(const Journal& j) const;

  void run(const common::Context& stop);
  void session(const common::Context& ctx, const Config& cfg);
  void sleep(const common::Context& ctx, std::chrono::milliseconds d) const;
};

Agent::Impl& internals(Agent& agent);

// Milliseconds since the Unix epoch.
int64_t nowMillis();

// Platform seam (protect_posix.cpp). Empty when the name cannot be read.
std::string hostName();

}  // namespace vexaro::agent
