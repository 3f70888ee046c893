// The program's side of the window: the Window record over the shell that
// the window module provides, and the loading of that module.
#include <dlfcn.h>
#include <utility>

#include "foundation/desktop/layout.h"
#include "foundation/desktop/window.h"
#include "foundation/desktop/window_shell.h"

namespace vexaro::desktop {

using common::Error;
using common::Result;

namespace {

// Loads the window module: the one beside the program, else the one in the
// package's library folder. A loaded module stays for the life of the
// process: the shell's tasks and contexts run its code, and loading it again
// only finds it.
Result<const WindowShell*> loadShell() {
  auto layout = RunningLayout();
  if (!layout) return common::Fail(Error::Wrap("load window", layout.error()));
  const std::string& path = layout->module;
  // Checked from the file: a module of another build is never mapped, so none of its code runs.
  if (auto same = CheckWindowModule(path); !same) return common::Fail(Error::Wrap("load window", same.error()));

  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return common::Fail(fmt::format("load window: {}", dlerror()));
  auto entry = reinterpret_cast<WindowShellEntry>(dlsym(module, kWindowShellEntry));
  const WindowShell* shell = entry != nullptr ? entry() : nullptr;
  if (shell == nullptr) {
    const char* why = dlerror();
    std::string message = fmt::format("load window: {}", why != nullptr ? why : path + ": no window shell");
    dlclose(module);
    return common::Fail(std::move(message));
  }
  return shell;
}

void refuse(console::Response& resp) {
  resp.status = 400;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = "400 Bad Request";
}

}  // namespace

bool Window::beforeClose(ShellContext& ctx, bool hideOnClose) {
  std::lock_guard hold(mu_);
  if (!hideOnClose || quitting_) return true;
  ctx.shell.hide(ctx);
  return false;
}

Result<> Window::Run(const WindowOptions& options) {
  auto shell = loadShell();
  if (!shell) return std::unexpected(shell.error());

  // Parent of every page request's context; ends when the shell's loop does.
  common::Context requests = common::Context().WithCancel();
  ShellOptions o;
  o.title = options.title;
  o.startHidden = StartHidden;
  o.serve = [handler = options.handler, requests](PageRequest page, console::Response& resp) {
    if (!console::ValidTarget(page.target)) return refuse(resp);
    console::Request req;
    req.method = std::move(page.method);
    req.target = std::move(page.target);
    req.headers = std::move(page.headers);
    req.body = std::move(page.body);
    req.bodyTooLarge = page.bodyTooLarge;
    req.ctx = requests.WithCancel();
    handler(req, resp);
    // The request's context ends once its after action has run.
    resp.after = [after = std::move(resp.after), ctx = req.ctx] {
      if (after) after();
      ctx.Cancel();
    };
  };
  o.started = [this](std::shared_ptr<ShellContext> ctx) {
    std::lock_guard hold(mu_);
    ctx_ = std::move(ctx);
  };
  o.stopping = [this, requests] {
    {
      std::lock_guard hold(mu_);
      ctx_.reset();
    }
    requests.Cancel();
  };
  o.beforeClose = [this, hide = options.hideOnClose](ShellContext& ctx) { return beforeClose(ctx, hide); };
  o.ready = [this](ShellContext& ctx) {
    if (Ready) Ready(ctx);
  };
  return (*shell)->run(o);
}

void Window::Show() {
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard hold(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->shell.show(*ctx);
}

void Window::Quit() {
  std::shared_ptr<ShellContext> ctx;
  {
    std::lock_guard hold(mu_);
    quitting_ = true;
    ctx = ctx_;
  }
  // The shell closes its window; the close hook lets it through.
  if (ctx) ctx->shell.close(*ctx);
}

void Window::RunScript(ShellContext& ctx, const std::string& script) { ctx.shell.runScript(ctx, script); }

}  // namespace vexaro::desktop
