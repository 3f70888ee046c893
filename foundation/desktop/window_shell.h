// The seam between the program and the window module.
//
// The toolkit side of the window (window_gtk.cpp) is built as a module of its
// own, which the program loads from its own folder the first time a window
// runs (window_posix.cpp): a program that never shows a window never maps the
// toolkit's libraries. The module holds no code of the program's libraries;
// everything it needs comes through the options below. Program and module
// are built and installed together, so the table carries C++ types; the
// program loads only a module that carries its own build token (buildtoken.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "foundation/console/http.h"

namespace vexaro::desktop {

struct WindowShell;

// The running shell's context; the module's own state derives from it.
struct ShellContext {
  explicit ShellContext(const WindowShell& ops) : shell(ops) {}
  const WindowShell& shell;
};

// One page request as the shell received it, not yet checked.
struct PageRequest {
  std::string method;
  std::string target;  // path and query, escapes kept; empty when the address could not be split
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // cut at the shell's cap
  bool bodyTooLarge = false;  // more was sent than the cap
};

struct ShellOptions {
  std::string title;
  bool startHidden = false;
  // Each page request, on a task of its own (it may block); the shell then
  // sends the reply and calls resp.after as console/http.h states.
  std::function<void(PageRequest, console::Response&)> serve;
  // The hooks below run on the shell's thread.
  // The shell is up; ctx is valid until stopping.
  std::function<void(std::shared_ptr<ShellContext>)> started;
  // The shell's loop has ended; page requests still running are waited for after this.
  std::function<void()> stopping;
  // Whether a close may proceed; otherwise the hook hides the window.
  std::function<bool(ShellContext&)> beforeClose;
  // The page has loaded.
  std::function<void(ShellContext&)> ready;
};

// The module's operations. Those taking a context are safe from any thread
// and do nothing once the shell has ended, hide excepted: it runs on the
// shell's thread, from beforeClose.
struct WindowShell {
  // Runs the shell on the calling thread until it ends; returns only after
  // every page request's task has finished. "cannot open display[: <name>]".
  common::Result<> (*run)(const ShellOptions& options);
  void (*show)(ShellContext& ctx);  // shows and un-minimises
  void (*hide)(ShellContext& ctx);
  void (*close)(ShellContext& ctx);  // closes the window when beforeClose lets it
  void (*runScript)(ShellContext& ctx, const std::string& script);
};

// The module's one exported symbol.
inline constexpr const char* kWindowShellEntry = "vexaro_window_shell";
using WindowShellEntry = const WindowShell* (*)();

}  // namespace vexaro::desktop
