// The native window: the management page in a web view that hides on close.
//
// The page is loaded from the "vexaro://base/" scheme, whose requests are
// answered in-process by the handler: each one runs on a task of its own, so
// a handler may block; its reply, then its `after` action, follow as the
// transport contract of console/http.h states.
//
// The toolkit lives in the window module beside the program, loaded by the
// first Run (see window_shell.h); until then no toolkit library is mapped.
// Only a module of the program's own build is loaded (buildtoken.h): an
// installation may replace the module while a program waits to open its window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/error.h"
#include "foundation/console/http.h"
#include "foundation/desktop/buildtoken.h"

namespace vexaro::desktop {

// The running shell's context; operations on the window need it.
struct ShellContext;

struct WindowOptions {
  std::string title;          // "Vexaro 插件底座"
  console::Handler handler;   // the page's requests, without the access guard
  bool hideOnClose = true;
};

class Window {
 public:
  bool StartHidden = false;
  // Page-ready hook, called on the shell's thread each time the page has
  // loaded; set only for the native start-up check.
  std::function<void(ShellContext&)> Ready;

  // Runs the shell on the calling thread until it ends. Fails with
  // "load window: <reason>" when the window module cannot be loaded (with
  // "load window: <module>: " followed by ForeignWindowModule() when it is of
  // another build, which is then not loaded at all), and with
  // "cannot open display[: <name>]" when there is no display. Returns only
  // after every page request in progress has ended (their contexts are
  // cancelled when the shell ends), so the handler may refer to objects that
  // outlive this call.
  common::Result<> Run(const WindowOptions& options);
  // Shows and un-minimises the window; nothing without a running shell.
  // Safe from any thread.
  void Show();
  // Ends the shell; before it runs, only marks the window as quitting.
  // Safe from any thread.
  void Quit();
  // Runs script text in the page. Safe from any thread; nothing once the
  // shell has ended.
  static void RunScript(ShellContext& ctx, const std::string& script);

 private:
  // Close hook: whether the close may proceed; otherwise hides the window.
  bool beforeClose(ShellContext& ctx, bool hideOnClose);

  std::mutex mu_;
  std::shared_ptr<ShellContext> ctx_;  // guarded by mu_
  bool quitting_ = false;              // guarded by mu_
};

}  // namespace vexaro::desktop
