// The plugin host: installed plugins, their verified packages and processes.
//
// Every public operation holds the Manager's mutex for its whole duration,
// a plugin call included, so at most one plugin command runs at a time.
// Callers only ever receive copies of the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/json.h"
#include "core/modules/release/release.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/confine.h"
#include "foundation/plugin/sdk.h"

namespace vexaro::plugin {

// One entry of the signed catalog; all members always written.
struct Package {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description"
  release::Build Build;     // "build"
};
void WritePackage(common::JsonWriter& w, const Package& p);
common::Result<> DecodePackage(std::string_view raw, Package& p);

class Process;  // a running plugin process (process.h)

// The record of one installed plugin, stored as "installed.json".
struct Installed {
  plugin::Manifest Manifest;  // "manifest"
  release::Build Build;       // "build"
  bool Enabled = false;   // "enabled"
  bool Running = false;   // "running"; only in List copies
  int64_t PID = 0;        // "pid", omitted when 0; only in List copies
  std::string Error;      // "error", omitted when empty
  bool Quarantined = false;  // "quarantined"

  std::string path;                // full path of "package.zip"; never serialised
  std::shared_ptr<Process> proc;   // never serialised; absent when none runs
};
void WriteInstalled(common::JsonWriter& w, const Installed& r);
std::string EncodeInstalled(const Installed& r);
common::Result<> DecodeInstalled(std::string_view raw, Installed& r);

struct Timing {
  std::chrono::milliseconds reply{20000};  // wait for a reply line
  std::chrono::milliseconds stop{4000};    // wait for a terminated process
};

// Settings that tests and benchmarks may change; the product uses the defaults.
struct Options {
  Timing timing;
  // The kernel features confinement uses; absent: the running kernel's. A
  // test may give fewer to see a plugin run at a lower level.
  std::optional<Kernel> kernel;
};

class Manager {
 public:
  // Creates the folder (0700) and loads every installed plugin, quarantining
  // damaged ones. The folder's parent is the base's state folder, which no
  // plugin process can reach.
  static common::Result<std::unique_ptr<Manager>> NewManager(const std::string& folder, Options options = {});
  ~Manager();

  common::Result<> Install(const Package& pkg, std::string_view data);
  std::vector<Installed> List();
  common::Result<> Enable(const std::string& id, bool enabled);
  common::Result<> Remove(const std::string& id);
  void Close();

  // Always answers; failures are replies with ok false and a code.
  testcontrolwire::Reply Execute(const common::Context& ctx, std::string_view actor, std::string_view session,
                                 const testcontrolwire::Command& command);

  // The confinement every plugin process gets.
  Level ConfinementLevel() const { return LevelOf(kernel_); }

 private:
  Manager(std::string root, Timing timing, Kernel kernel)
      : root_(std::move(root)), timing_(timing), kernel_(kernel) {}
  // What the start-up load found in one folder of the plugins folder: its
  // record, or why it goes into quarantine.
  struct Found {
    std::string name;
    Installed rec;
    std::optional<common::Error> err;
  };
  // Reads the folder's "installed.json"; nothing when there is none.
  std::optional<Found> readInstalled(const std::string& name) const;
  // Puts a found record, its package checked, in place (or in quarantine).
  void load(Found f);
  // Puts the in-memory quarantine record in place of the plugin's record.
  void quarantine(const std::string& id, const common::Error& err);
  // Writes the record's "installed.json".
  common::Result<> save(const Installed& rec);
  // Ends the record's process, if any, waiting at most timing_.stop.
  void stop(Installed& rec);
  // Starts the record's process from its re-verified package; the reply to
  // give instead when that fails.
  std::optional<testcontrolwire::Reply> start(Installed& rec, const std::string& commandID);

  std::mutex mu_;
  std::string root_;
  Timing timing_;
  Kernel kernel_;
  std::map<std::string, Installed> installed_;  // guarded by mu_
};

}  // namespace vexaro::plugin
