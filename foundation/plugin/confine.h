// What the kernel lets a plugin process reach.
//
// Every plugin, whatever it declares, is held to the floor: system programs
// and information read-only, its own folder read-only, a private writable
// folder of its own, no new privileges, no capabilities, no signals or
// ptrace outside its own processes, descriptors 0-2 only and a small
// environment. "process.execute" adds the user's files (everything but the
// base's state folder) and outbound TCP; "desktop.capture" and
// "desktop.input" add the display session. The base's state folder stays
// out of reach in every case.
//
// The kernel's features decide how much of this holds (Landlock for files,
// TCP, abstract sockets and signals; seccomp for the socket families); a
// plugin the user enabled runs at the best level the kernel offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace vexaro::plugin {

// What the declared permissions grant beyond the floor.
struct Grant {
  bool userFiles = false;  // "process.execute": the user's files, outbound TCP
  bool display = false;    // "desktop.capture", "desktop.input": DISPLAY and its sockets
};
Grant GrantOf(const std::vector<std::string>& permissions);

// The kernel features confinement uses.
struct Kernel {
  int landlock = 0;      // Landlock ABI version; 0 when the kernel offers none
  bool seccomp = false;  // seccomp filters

  // The running kernel's features.
  static Kernel Probe();
};

// The confinement in force, as the status reports it: "full" (files, TCP,
// abstract sockets, signals and socket families all held), "partial" (files
// held, some of the rest not) or "none" (no Landlock: the kernel cannot keep
// the state folder out of reach).
struct Level {
  std::string level;
  int landlock = 0;
};
Level LevelOf(const Kernel& kernel);

// One plugin process's confinement.
struct Confinement {
  Kernel kernel;
  Grant grant;
  std::string stateDir;   // out of reach
  std::string pluginDir;  // read and execute
  std::string dataDir;    // the private writable folder (inside pluginDir)
};

// The plugin's environment, built from the host's (NAME=value entries): the
// locale, PATH, USER and LOGNAME; HOME (the user's with "process.execute",
// else the private folder), TMPDIR (inside the private folder) and
// VEXARO_PLUGIN_DATA (the private folder); the proxy and certificate
// variables with "process.execute"; the display variables with a desktop
// permission. Nothing else of the host's.
std::vector<std::string> PluginEnvironment(const Confinement& c, const std::vector<std::string>& host);
// The host process's own environment.
std::vector<std::string> HostEnvironment();

// The kernel objects of one confinement, made before the process starts and
// applied in the child between fork and exec.
class Sandbox {
 public:
  // Errors: the system's, while the rules are made.
  static common::Result<Sandbox> Prepare(const Confinement& c);
  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&&) = delete;
  ~Sandbox();

  // In the child: drops capabilities, sets no_new_privs, restricts itself
  // with the rules and loads the filter. Only async-signal-safe calls;
  // returns 0 or the errno of the step that failed.
  int Enter() const noexcept;

 private:
  Sandbox() = default;
  int ruleset_ = -1;              // Landlock ruleset, -1 without Landlock
  std::vector<uint64_t> filter_;  // seccomp program (sock_filter entries), empty without seccomp
};

}  // namespace vexaro::plugin
