// The native window: the management page in a web view that hides on close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/error.h"
#include "foundation/console/http.h"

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
  // Page-ready hook; set only for the native start-up check.
  std::function<void(ShellContext&)> Ready;

  // Runs the shell until it ends; a failure to start or run is returned.
  common::Result<> Run(const WindowOptions& options);
  // Shows and un-minimises the window; nothing without a running shell.
  void Show();
  // Ends the shell; before it runs, only marks the window as quitting.
  void Quit();
  // Runs script text in the page (the page-ready hook uses it).
  static void RunScript(ShellContext& ctx, const std::string& script);

 private:
  std::mutex mu_;
  ShellContext* ctx_ = nullptr;  // guarded by mu_
  bool quitting_ = false;        // guarded by mu_
  std::function<void(ShellContext&)> onQuit_;
};

}  // namespace vexaro::desktop
